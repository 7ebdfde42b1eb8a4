#include "app/ControlWindow.h"

#include "config/ClientSettings.h"
#include "config/ProductInfo.h"
#include "ddns/DynamicDns.h"
#include "ui/kit/AppIcons.h"
#include "ui/kit/CCommonDlg.h"
#include "ui/kit/DialogRegistry.h"
#include "ui/kit/MessageBox.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CAboutDlg.h"
#include "ui/session/CInputPswDlg.h"
#include "ui/session/CLogDlg.h"
#include "ui/session/CServerSettingDlg.h"
#include "ui/upnp/CUpnpSettingDlg.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QUrl>

namespace {

constexpr const char* kTrayTip = "VARNEK QEL Service";

QAction* AddCommand(QMenu* menu, const QString& text, int id)
{
    QAction* action = menu->addAction(text);
    action->setData(id);
    return action;
}

void RemoveCommand(QMenu* menu, int id)
{
    for (QAction* action : menu->actions()) {
        if (action->data().toInt() == id) {
            menu->removeAction(action);
            delete action;
            return;
        }
    }
}

void SetChecked(QMenu* menu, int id, bool checked)
{
    for (QAction* action : menu->findChildren<QAction*>()) {
        if (action->data().toInt() == id) {
            action->setCheckable(true);
            action->setChecked(checked);
        }
    }
}

} // namespace

ControlWindow::ControlWindow(DynamicDns& engine, ClientSettings& settings, Executor& executor,
                             std::function<void()> loginWithStoredSettings,
                             std::function<bool()> networkAlive)
    : ControlCore(engine, settings, executor, std::move(loginWithStoredSettings),
                  std::move(networkAlive))
{
    setObjectName(QStringLiteral("DDNS_TRAY"));
}

ControlWindow::~ControlWindow()
{
    Destroy();
}

bool ControlWindow::Create()
{
    ControlCore::Create();
    // Without a tray the client runs on without an icon.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = std::make_unique<QSystemTrayIcon>(AppIcons::Offline());
        m_tray->setToolTip(QString::fromUtf8(kTrayTip).left(64));
        connect(m_tray.get(), &QSystemTrayIcon::activated, this, &ControlWindow::OnTrayActivated);
        m_tray->show();
    }
    return true;
}

void ControlWindow::Destroy()
{
    m_tray.reset();
    ControlCore::Destroy();
}

std::unique_ptr<QMenu> ControlWindow::BuildTrayMenu()
{
    auto menu = std::make_unique<QMenu>();
    if (m_bLocked) {
        AddCommand(menu.get(), tr("解除客户端锁定"), Command::Unlock);
        AddCommand(menu.get(), tr("退 出"), Command::Exit);
        return menu;
    }
    AddCommand(menu.get(), tr("登录"), Command::LogIn);
    AddCommand(menu.get(), tr("打开主面板"), Command::OpenMainPanel);
    AddCommand(menu.get(), tr("注销"), Command::LogOut);
    QMenu* service = menu->addMenu(tr("系统服务"));
    AddCommand(service, tr("安装服务"), Command::InstallService);
    AddCommand(service, tr("删除服务"), Command::RemoveService);
    QMenu* settings = menu->addMenu(tr("设置"));
    AddCommand(settings, tr("自动登录"), Command::AutoLogin);
    AddCommand(settings, tr("登陆后显示主面板"), Command::ShowMainAfterLogin);
    AddCommand(settings, tr("服务器设置"), Command::ServerSettings);
    AddCommand(settings, tr("UPNP设置"), Command::UpnpSettings);
    QMenu* tools = menu->addMenu(tr("工具"));
    AddCommand(tools, tr("IP数据包监控"), Command::IpMonitor);
    AddCommand(tools, tr("WhoIs"), Command::WhoIs);
    AddCommand(tools, tr("路由跟踪"), Command::RouteTrace);
    AddCommand(tools, tr("ping工具"), Command::Ping);
    AddCommand(menu.get(), tr("日志"), Command::Log);
    AddCommand(menu.get(), tr("锁定客户端"), Command::Lock);
    AddCommand(menu.get(), tr("关 于 ..."), Command::About);
    AddCommand(menu.get(), tr("退 出"), Command::Exit);

    if (EngineOnline()) {
        RemoveCommand(menu.get(), Command::LogIn);
    } else {
        RemoveCommand(menu.get(), Command::LogOut);
        RemoveCommand(menu.get(), Command::OpenMainPanel);
        RemoveCommand(menu.get(), Command::Lock);
    }
    SetChecked(menu.get(), Command::ShowMainAfterLogin, m_settings.GetShowMainAfterLogin());
    SetChecked(menu.get(), Command::AutoLogin, m_settings.GetAutoLogin());
    return menu;
}

void ControlWindow::OnTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) {
        // A locked client keeps its windows hidden until it is unlocked.
        if (m_bLocked)
            return;
        if (EngineOnline())
            OnCommand(Command::OpenMainPanel);
        else
            OpenLoginDialog();
    } else if (reason == QSystemTrayIcon::Context) {
        // A single left click (Trigger) opens nothing: it also starts every double click.
        const auto menu = BuildTrayMenu();
        if (const int id = SkinEngine::Instance().PopupMenu(menu.get(), QCursor::pos(), nullptr))
            OnCommand(id);
    }
}

void ControlWindow::OpenLoginDialog()
{
    if (DialogRegistry::Instance().IsOpen(DialogId::Login) || !m_dialogs.login)
        return;
    SkinEngine::Instance().SetDefaultDialogSkin(QStringLiteral("DialogLogin"));
    m_dialogs.login();
}

void ControlWindow::OnCommand(int id)
{
    auto run = [](const std::function<void()>& dialog) {
        if (dialog)
            dialog();
    };
    switch (id) {
    case Command::LogIn:
        OpenLoginDialog();
        break;
    case Command::OpenMainPanel:
        run(m_dialogs.mainPanel);
        break;
    case Command::InstallService:
        run(m_dialogs.installService);
        break;
    case Command::RemoveService:
        run(m_dialogs.removeService);
        break;
    case Command::ServerSettings: {
        CServerSettingDlg dialog(m_settings);
        dialog.DoModal();
        break;
    }
    case Command::UpnpSettings: {
        CUpnpSettingDlg dialog(m_settings);
        dialog.DoModal();
        break;
    }
    case Command::IpMonitor:
        run(m_dialogs.ipMonitor);
        break;
    case Command::WhoIs:
        QDesktopServices::openUrl(
            QUrl(QString::fromUtf8(ProductInfo::kWebBaseUrl) + QStringLiteral("domain.php")));
        break;
    case Command::RouteTrace:
        run(m_dialogs.routeTrace);
        break;
    case Command::Ping:
        run(m_dialogs.ping);
        break;
    case Command::Log: {
        CLogDlg dialog;
        dialog.DoModal();
        break;
    }
    case Command::Lock:
        DialogRegistry::Instance().HideAll();
        m_bLocked = true;
        break;
    case Command::Unlock:
        Unlock();
        break;
    case Command::About: {
        CAboutDlg dialog;
        dialog.DoModal();
        break;
    }
    default:
        ControlCore::OnCommand(id);
        break;
    }
}

void ControlWindow::Unlock()
{
    CInputPswDlg dialog;
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (dialog.Password().toStdString() == m_settings.GetPassword()) {
        DialogRegistry::Instance().ShowAll();
        m_bLocked = false;
    } else {
        MessageBox::Show(nullptr, tr("错误"), tr("密码错误"), QMessageBox::Ok,
                         QMessageBox::Critical);
    }
}

void ControlWindow::SetOnline(bool online)
{
    ControlCore::SetOnline(online);
    if (m_tray)
        m_tray->setIcon(online ? AppIcons::Online() : AppIcons::Offline());
}

void ControlWindow::OfferUpdate(const UpdateInfo& update)
{
    if (m_dialogs.updateNotice)
        m_dialogs.updateNotice(update);
}
