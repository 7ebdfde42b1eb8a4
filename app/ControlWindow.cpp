/*
 * Adds a desktop to ControlCore: a tray icon with its tip and context menu, and the dialogs that
 * commands open. Without a QApplication, Create only registers with the engine. Otherwise a
 * repeating timer waits for a system tray before making the icon, and a single-shot timer opens
 * the main panel or the login dialog if no tray turns up in time. Menu choices go to OnCommand,
 * which opens dialogs through the m_dialogs callbacks or as modal dialogs, handles lock, unlock
 * and autostart, and passes every other command to ControlCore. After each engine report,
 * SessionChanged rebuilds the tip from the engine's status.
 */
#include "app/ControlWindow.h"

#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "config/ProductInfo.h"
#include "config/ProgramDirectory.h"
#include "ddns/DynamicDns.h"
#include "platform/AutostartEntry.h"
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
#include <QTextDocument>
#include <QUrl>

namespace {

constexpr int kTipLimit = 64;

// Text that may come from the server, without what a tip cannot show.
QString Printable(const QString& text)
{
    // Works on UCS-4 code points, so a surrogate pair is kept or dropped as a whole; simplified()
    // then trims the text and collapses runs of whitespace.
    QList<char32_t> kept;
    for (const char32_t c : text.toUcs4())
        if (QChar::isPrint(c))
            kept.append(c);
    return QString::fromUcs4(kept.constData(), kept.size()).simplified();
}

QAction* AddCommand(QMenu* menu, const QString& text, int id)
{
    QAction* action = menu->addAction(text);
    // The command id lives in the action's data, where RemoveCommand and SetChecked look it up.
    action->setData(id);
    return action;
}

void RemoveCommand(QMenu* menu, int id)
{
    // actions() lists only this menu's own actions, which is enough for the top-level commands
    // removed below.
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
    // findChildren searches recursively, so it reaches the settings submenu, where the checkable
    // commands live.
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
    // Without a QApplication there is no GUI: only the engine registration from ControlCore is
    // kept.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return true;
    m_strTrayTip = TrayTip(SessionState::Stopped, {}, {});
    // A tray may start after the client.
    m_trayCheck.setInterval(kTrayCheckMs);
    // UniqueConnection keeps a second Create from connecting the slot twice.
    connect(&m_trayCheck, &QTimer::timeout, this, &ControlWindow::CheckTray, Qt::UniqueConnection);
    m_trayCheck.start();
    // Without any tray the client would be invisible: a window stands in for the icon.
    m_noTray.setSingleShot(true);
    m_noTray.setInterval(m_nNoTrayMs);
    connect(&m_noTray, &QTimer::timeout, this, &ControlWindow::NoTrayFound, Qt::UniqueConnection);
    m_noTray.start();
    CheckTray();
    return true;
}

void ControlWindow::Destroy()
{
    m_trayCheck.stop();
    m_noTray.stop();
    m_tray.reset();
    ControlCore::Destroy();
}

void ControlWindow::CheckTray()
{
    // Qt docks a shown icon again when its tray restarts, but an icon needs a tray when it
    // is first shown; so it is made once a tray is there.
    if (m_tray || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_tray =
        std::make_unique<QSystemTrayIcon>(IsOnline() ? AppIcons::Online() : AppIcons::Offline());
    m_tray->setToolTip(m_strTrayTip);
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, &ControlWindow::OnTrayActivated);
    m_tray->show();
    // Once the icon exists, the tray is no longer polled.
    m_trayCheck.stop();
}

void ControlWindow::NoTrayFound()
{
    // A tray that appeared before the timeout means there is nothing to stand in for.
    if (m_tray)
        return;
    if (EngineOnline()) {
        m_engine.Log().Write(__FILE__, __LINE__, LogLevel::Warn, "未找到系统托盘，打开主面板");
        OnCommand(Command::OpenMainPanel);
    } else {
        m_engine.Log().Write(__FILE__, __LINE__, LogLevel::Warn, "未找到系统托盘，打开登录窗口");
        OpenLoginDialog();
    }
}

QString ControlWindow::TrayTip(SessionState state, const QString& account, const QString& egress)
{
    QString tip = QStringLiteral("QelClient - ");
    // The words of the main panel's state.
    switch (state) {
    case SessionState::LoggingIn:
        tip += tr("正在登录..");
        break;
    case SessionState::Online:
        tip += tr("正常");
        for (const QString& part : {Printable(account), Printable(egress)})
            if (!part.isEmpty())
                tip += QLatin1Char(' ') + part;
        break;
    case SessionState::Stopped:
        tip += tr("断开");
        break;
    }
    // Cut at 64 UTF-16 units; if the cut splits a surrogate pair, the lone high half is dropped
    // too, leaving 63.
    if (tip.size() > kTipLimit) {
        tip.truncate(kTipLimit);
        if (tip.back().isHighSurrogate())
            tip.chop(1);
    }
    return tip;
}

void ControlWindow::UpdateTrayTip()
{
    SessionStatus status;
    m_engine.QueryStatus(status);
    QString tip = TrayTip(status.state, QString::fromStdString(status.userName),
                          QString::fromStdString(status.egress));
    // A tip that looks like markup would be shown as markup.
    if (Qt::mightBeRichText(tip))
        tip = Qt::convertFromPlainText(tip, Qt::WhiteSpaceNoWrap);
    m_strTrayTip = tip;
    if (m_tray)
        m_tray->setToolTip(m_strTrayTip);
}

void ControlWindow::SessionChanged()
{
    UpdateTrayTip();
}

std::unique_ptr<QMenu> ControlWindow::BuildTrayMenu()
{
    auto menu = std::make_unique<QMenu>();
    // A locked client offers only Unlock and Exit.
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
    AddCommand(settings, tr("桌面通知"), Command::DesktopNotices);
    AddCommand(settings, tr("登录桌面后自动启动"), Command::StartWithDesktop);
    QMenu* tools = menu->addMenu(tr("工具"));
    AddCommand(tools, tr("IP数据包监控"), Command::IpMonitor);
    AddCommand(tools, tr("WhoIs"), Command::WhoIs);
    AddCommand(tools, tr("路由跟踪"), Command::RouteTrace);
    AddCommand(tools, tr("ping工具"), Command::Ping);
    AddCommand(menu.get(), tr("日志"), Command::Log);
    AddCommand(menu.get(), tr("锁定客户端"), Command::Lock);
    AddCommand(menu.get(), tr("关 于 ..."), Command::About);
    AddCommand(menu.get(), tr("退 出"), Command::Exit);

    // Online hides LogIn; offline hides LogOut, OpenMainPanel and Lock, so the client can only be
    // locked while online.
    if (EngineOnline()) {
        RemoveCommand(menu.get(), Command::LogIn);
    } else {
        RemoveCommand(menu.get(), Command::LogOut);
        RemoveCommand(menu.get(), Command::OpenMainPanel);
        RemoveCommand(menu.get(), Command::Lock);
    }
    SetChecked(menu.get(), Command::ShowMainAfterLogin, m_settings.GetShowMainAfterLogin());
    SetChecked(menu.get(), Command::AutoLogin, m_settings.GetAutoLogin());
    SetChecked(menu.get(), Command::DesktopNotices, m_settings.GetNotify());
    // This check follows whether the autostart entry exists, not a stored setting.
    SetChecked(menu.get(), Command::StartWithDesktop, AutostartEntry::Exists());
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
        // A result of 0 means nothing was chosen; the menu is freed when this scope ends.
        if (const int id = SkinEngine::Instance().PopupMenu(menu.get(), QCursor::pos(), nullptr))
            OnCommand(id);
    }
}

void ControlWindow::OpenLoginDialog()
{
    // Opens at most one login dialog, and does nothing when no login callback is set.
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
        // Hides every dialog; until Unlock, the tray menu offers only Unlock and Exit, and double
        // clicks are ignored.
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
    case Command::AutoLogin:
        // ControlCore toggles the setting first, so SyncAutostart writes the entry with the new
        // auto-login value.
        ControlCore::OnCommand(id);
        SyncAutostart();
        break;
    case Command::StartWithDesktop:
        ToggleAutostart();
        break;
    default:
        ControlCore::OnCommand(id);
        break;
    }
}

void ControlWindow::Unlock()
{
    CInputPswDlg dialog;
    // Not application modal: the tray icon must still answer.
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // A wrong password shows an error and keeps the client locked.
    if (dialog.Password().toStdString() == m_settings.GetPassword()) {
        DialogRegistry::Instance().ShowAll();
        m_bLocked = false;
    } else {
        MessageBox::Show(nullptr, tr("错误"), tr("密码错误"), QMessageBox::Ok,
                         QMessageBox::Critical);
    }
}

void ControlWindow::ToggleAutostart()
{
    // Toggles on whether the entry exists; a new entry records the current auto-login setting.
    if (AutostartEntry::Exists()) {
        if (!AutostartEntry::Remove())
            QEL_LOG(LogLevel::Errr, "删除自动启动项失败：" + AutostartEntry::Path());
    } else if (!AutostartEntry::Install(GetProgramPath(), m_settings.GetAutoLogin())) {
        QEL_LOG(LogLevel::Errr, "写入自动启动项失败：" + AutostartEntry::Path());
    }
}

void ControlWindow::SyncAutostart()
{
    if (!AutostartEntry::Refresh(GetProgramPath(), m_settings.GetAutoLogin()))
        QEL_LOG(LogLevel::Errr, "写入自动启动项失败：" + AutostartEntry::Path());
}

void ControlWindow::SetOnline(bool online)
{
    ControlCore::SetOnline(online);
    // With no icon yet, CheckTray picks the icon from IsOnline when it creates it.
    if (m_tray)
        m_tray->setIcon(online ? AppIcons::Online() : AppIcons::Offline());
}

void ControlWindow::OfferUpdate(const UpdateInfo& update)
{
    if (m_dialogs.updateNotice)
        m_dialogs.updateNotice(update);
}
