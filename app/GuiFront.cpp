#include "app/GuiFront.h"

#include "app/ControlWindow.h"
#include "app/DesktopNotifier.h"
#include "app/QtExecutor.h"
#include "app/ServiceMode.h"
#include "app/SessionBridge.h"
#include "app/UiLanguage.h"
#include "config/ClientSettings.h"
#include "ddns/DynamicDns.h"
#include "ui/kit/CoreText.h"
#include "ui/kit/MessageBox.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CLoginDlg.h"
#include "ui/session/CMainDlg.h"
#include "ui/tools/CIpMonitorDlg.h"
#include "ui/tools/CPingDlg.h"
#include "ui/tools/CRouteTraceDlg.h"
#include "ui/update/CUpgradeDlg.h"

#include <QApplication>
#include <QDialog>

namespace {

void Show(const ServiceInstaller::Outcome& outcome)
{
    if (!outcome.shown)
        return;
    MessageBox::Show(nullptr, QStringLiteral("QELClient"), CoreText::Translate(outcome.text),
                     QMessageBox::Ok,
                     outcome.information ? QMessageBox::Information : QMessageBox::Warning);
}

} // namespace

GuiFront::GuiFront() = default;

GuiFront::~GuiFront() = default;

std::unique_ptr<Executor> GuiFront::CreateExecutor(int& argc, char** argv)
{
    auto app = std::make_unique<QApplication>(argc, argv);
    // Before any window exists: each takes its texts when it is built.
    UiLanguage::Install(*app);
    // The client lives in the tray, which Qt does not count as a window: closing the last
    // dialog must leave the session running.
    app->setQuitOnLastWindowClosed(false);
    return std::make_unique<QtExecutor>(std::move(app));
}

void GuiFront::LoadSkin()
{
    SkinEngine& skin = SkinEngine::Instance();
    skin.Init(QStringLiteral("QelClient"));
    skin.LoadSkin();
    skin.SetDefaultDialogSkin(QStringLiteral("Dialog"));
}

std::unique_ptr<ControlCore>
GuiFront::CreateControlWindow(DynamicDns& engine, ClientSettings& settings, Executor& executor,
                              std::function<void()> loginWithStoredSettings)
{
    m_bridge = std::make_unique<SessionBridge>(engine);
    auto window =
        std::make_unique<ControlWindow>(engine, settings, executor, loginWithStoredSettings);
    ControlWindow::Dialogs& dialogs = window->ExtraDialogs();
    dialogs.login = [bridge = m_bridge.get(), &settings, window = window.get()] {
        CLoginDlg dialog(*bridge, settings, [window] { window->PostOpenMainPanel(); });
        dialog.DoModal();
        // The dialog may have turned automatic login on or off.
        window->SyncAutostart();
    };
    dialogs.installService = [] { Show(ServiceMode::InstallService()); };
    dialogs.removeService = [] { Show(ServiceMode::RemoveService()); };
    dialogs.mainPanel = [bridge = m_bridge.get(), &settings, loginWithStoredSettings] {
        CMainDlg dialog(*bridge, settings, loginWithStoredSettings);
        dialog.DoModal();
    };
    dialogs.updateNotice = &CUpgradeDlg::OfferUpdate;
    dialogs.ipMonitor = [] {
        CIpMonitorDlg dialog;
        dialog.DoModal();
    };
    dialogs.ping = [] {
        CPingDlg dialog;
        dialog.DoModal();
    };
    dialogs.routeTrace = [] {
        CRouteTraceDlg dialog;
        dialog.DoModal();
    };
    m_notifier = std::make_unique<DesktopNotifier>([] { return QDBusConnection::sessionBus(); });
    window->SetNoticeSink([notifier = m_notifier.get()](const SessionNotices::Notice& notice) {
        notifier->Show(notice);
    });
    m_window = window.get();
    return window;
}

void GuiFront::OpenLoginDialog()
{
    SkinEngine::Instance().SetDefaultDialogSkin(QStringLiteral("DialogLogin"));
    m_window->ExtraDialogs().login();
}

void GuiFront::EndModalLoops()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        // Only modal dialogs run loops of their own; a modeless one (an update download)
        // stops its worker when the application quits.
        if (auto* dialog = qobject_cast<QDialog*>(widget);
            dialog && dialog->windowModality() != Qt::NonModal)
            dialog->reject();
}

void GuiFront::Shutdown()
{
    // The control window, and with it every dialog, is gone by now.
    m_bridge.reset();
    m_notifier.reset();
    SkinEngine::Instance().Shutdown();
}
