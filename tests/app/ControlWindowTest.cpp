// The control window on the offscreen platform, with a real engine against the protocol
// peer on loopback.
#include "app/ControlWindow.h"
#include "app/QtExecutor.h"
#include "config/ProgramDirectory.h"
#include "ddns/DynamicDns.h"
#include "platform/AutostartEntry.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"
#include "ui/kit/MessageBox.h"
#include "ui/session/CInputPswDlg.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>
#include <optional>

namespace {

// The command ids and texts of a menu and its sub-menus, in order, with check marks.
QStringList Describe(const QMenu* menu, const QString& indent = {})
{
    // Each line holds only an action's text, plus " [x]" when it is checked; a sub-menu's title
    // comes first and its entries follow, indented two more spaces per level.
    QStringList lines;
    for (const QAction* action : menu->actions()) {
        if (action->menu()) {
            lines << indent + action->text();
            // The recursion indents by two spaces at each level, so an entry two menus deep gets
            // four spaces.
            lines << Describe(action->menu(), indent + "  ");
        } else {
            lines << indent + action->text() + (action->isChecked() ? " [x]" : "");
        }
    }
    return lines;
}

} // namespace

class ControlWindowTest : public QObject
{
    Q_OBJECT

private:
    // Rebuilt in init and released in cleanup, so each test function gets a fresh engine, peer,
    // settings file and directory.
    std::unique_ptr<test::SessionFixture> m_session;
    QtExecutor m_executor;
    // Owned here: it is created in init and deleted in cleanup before the session it was given.
    ControlWindow* m_window = nullptr;
    // Counts calls of the login callback given to the window; the network-watch test reads it.
    int m_logins = 0;
    // Incremented by the window's main-panel hook, which replaces the real dialog in init.
    int m_mainPanels = 0;
    int m_loginDialogs = 0;
    // Returned by the window's network probe; tests switch it to make the network appear lost or
    // back.
    bool m_networkAlive = true;
    // Filled by the message capture with each message box as "title|text".
    QStringList m_messages;
    std::optional<MessageCapture> m_capture;
    // A temporary folder used as XDG_CONFIG_HOME, so autostart entries land there and are removed
    // with it.
    std::optional<test::TempDir> m_config;

    // Two engine flushes and then one pass of Qt's event queue; tests call this wherever the
    // window must have seen the engine's latest state.
    void Settle()
    {
        m_session->engine.Flush();
        m_session->engine.Flush();
        QCoreApplication::processEvents();
    }

    void StartLogin(ProtocolPeer::LoginMode mode, const std::string& userName = "alice.ddns")
    {
        // The peer's mode is set before the login starts, so it answers this login in the chosen
        // way.
        m_session->peer.SetLoginMode(mode);
        LoginRequest request;
        request.userName = userName;
        const std::string self = "127.0.0.1";
        m_session->engine.StartLogin({request, self, self, self, self, m_session->peer.MainPort(),
                                      m_session->peer.AssPort()});
        // After the login is sent, the peer is polled to answer it, and Settle runs again so the
        // answer reaches the engine and the window.
        Settle();
        m_session->peer.Poll();
        Settle();
    }

    // The settings file the window saves to; tests search it for "\nKEY=VALUE\n", and the
    // surrounding newlines stop a key from matching the end of a longer key.
    std::string StoredFile() { return test::ReadFile(m_session->dir.File("qelclient.dat")); }

private Q_SLOTS:
    void init()
    {
        // The autostart entry goes to a folder of the test's own.
        m_config.emplace();
        // Set before the window exists, so every autostart path the window builds points into this
        // test's folder.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(m_config->Path()));
        m_session = std::make_unique<test::SessionFixture>();
        QVERIFY(m_session->Start());
        ProtocolPeer::Reply reply;
        reply.server1 = "127.0.0.1";
        reply.server2 = "127.0.0.9";
        // A login the peer accepts hands over these two servers; the login test finds them in the
        // stored settings.
        m_session->peer.SetReply(reply);
        // The counters are members, so they are cleared here for each test function.
        m_logins = m_mainPanels = m_loginDialogs = 0;
        m_networkAlive = true;
        m_window = new ControlWindow(
            m_session->engine, m_session->settings, m_executor, [this] { ++m_logins; },
            [this] { return m_networkAlive; });
        // The hooks replace the real dialogs with counters, so no window opens and the tests can
        // count what would have opened.
        m_window->ExtraDialogs().mainPanel = [this] { ++m_mainPanels; };
        m_window->ExtraDialogs().login = [this] { ++m_loginDialogs; };
        QVERIFY(m_window->Create());
        // FirstLogin is static and outlives each window; a login clears it, so it is set again for
        // every test.
        ControlWindow::FirstLogin() = true;
        m_capture.emplace(m_messages);
    }

    void cleanup()
    {
        // Cleanup runs in reverse order of init: capture first, then the window, then the session
        // it was given, and finally the environment and folder.
        m_capture.reset();
        delete m_window;
        m_session.reset();
        qunsetenv("XDG_CONFIG_HOME");
        m_config.reset();
    }

    void trayMenuFollowsTheSession()
    {
        // Auto login is switched on so its entry is checked in the offline menu.
        m_session->settings.SetAutoLogin(true);
        const QStringList offline = {"登录",
                                     "系统服务",
                                     "  安装服务",
                                     "  删除服务",
                                     "设置",
                                     "  自动登录 [x]",
                                     "  登陆后显示主面板 [x]",
                                     "  服务器设置",
                                     "  UPNP设置",
                                     "  桌面通知 [x]",
                                     "  登录桌面后自动启动",
                                     "工具",
                                     "  IP数据包监控",
                                     "  WhoIs",
                                     "  路由跟踪",
                                     "  ping工具",
                                     "日志",
                                     "关 于 ...",
                                     "退 出"};
        QCOMPARE(Describe(m_window->BuildTrayMenu().get()), offline);

        // In Silent mode the peer does not answer, so the session stays logging in and the menu
        // must still match the offline one.
        StartLogin(ProtocolPeer::LoginMode::Silent);
        QCOMPARE(Describe(m_window->BuildTrayMenu().get()), offline); // while logging in

        m_session->settings.SetAutoLogin(false);
        m_session->settings.SetShowMainAfterLogin(false);
        StartLogin(ProtocolPeer::LoginMode::Accept);
        // Notices start on and the autostart entry off, so these two commands swap which of the
        // two entries is checked.
        m_window->OnCommand(Command::DesktopNotices);
        m_window->OnCommand(Command::StartWithDesktop);
        const QStringList online = {
            "打开主面板",   "注销",           "系统服务",   "  安装服务",
            "  删除服务",   "设置",           "  自动登录", "  登陆后显示主面板",
            "  服务器设置", "  UPNP设置",     "  桌面通知", "  登录桌面后自动启动 [x]",
            "工具",         "  IP数据包监控", "  WhoIs",    "  路由跟踪",
            "  ping工具",   "日志",           "锁定客户端", "关 于 ...",
            "退 出"};
        QCOMPARE(Describe(m_window->BuildTrayMenu().get()), online);

        // A locked window offers only the unlock entry and the exit entry.
        m_window->OnCommand(Command::Lock);
        QVERIFY(m_window->IsLocked());
        QCOMPARE(Describe(m_window->BuildTrayMenu().get()),
                 QStringList({"解除客户端锁定", "退 出"}));
    }

    void menuItemsCarryTheirCommandIds()
    {
        const auto menu = m_window->BuildTrayMenu();
        QList<int> ids;
        // findChildren also walks the sub-menus' actions; actions whose data is 0, such as
        // sub-menu titles, are skipped.
        for (const QAction* action : menu->findChildren<QAction*>())
            if (action->data().toInt() != 0)
                ids << action->data().toInt();
        // Only commands of the offline menu are listed, since no login happens here; a missing id
        // is printed as the failure message.
        for (int id :
             {Command::LogIn, Command::InstallService, Command::RemoveService, Command::AutoLogin,
              Command::ShowMainAfterLogin, Command::DesktopNotices, Command::StartWithDesktop,
              Command::ServerSettings, Command::UpnpSettings, Command::IpMonitor, Command::WhoIs,
              Command::RouteTrace, Command::Ping, Command::Log, Command::About, Command::Exit})
            QVERIFY2(ids.contains(id), qPrintable(QString::number(id)));
    }

    void trayMouse_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("locked");
        // What the activation opened, as a comma-joined list from "menu", "main panel" and
        // "login"; empty means nothing opened.
        QTest::addColumn<QString>("opened");
        const int context = QSystemTrayIcon::Context;
        const int doubleClick = QSystemTrayIcon::DoubleClick;
        const int trigger = QSystemTrayIcon::Trigger;
        const int middle = QSystemTrayIcon::MiddleClick;
        QTest::newRow("right click, offline") << context << false << false << "menu";
        QTest::newRow("right click, online") << context << true << false << "menu";
        // Right click opens the menu even when locked, while a locked double click opens nothing.
        QTest::newRow("right click, locked") << context << true << true << "menu";
        QTest::newRow("double click, online") << doubleClick << true << false << "main panel";
        QTest::newRow("double click, offline") << doubleClick << false << false << "login";
        QTest::newRow("double click, locked") << doubleClick << true << true << "";
        QTest::newRow("single click, offline") << trigger << false << false << "";
        QTest::newRow("single click, online") << trigger << true << false << "";
        QTest::newRow("middle click") << middle << true << false << "";
    }

    void trayMouse()
    {
        QFETCH(int, reason);
        QFETCH(bool, online);
        QFETCH(bool, locked);
        QFETCH(QString, opened);
        if (online)
            StartLogin(ProtocolPeer::LoginMode::Accept);
        // Checks that the login brought the window to the expected online state before the
        // activation.
        QCOMPARE(m_window->IsOnline(), online);
        QCoreApplication::processEvents();
        // A login may already have opened the main panel under the after-login rules, so the count
        // is reset and only the activation's effect is measured.
        m_mainPanels = 0;
        if (locked)
            m_window->OnCommand(Command::Lock);

        // Closes a menu that the activation runs in its own loop, and notes it.
        QStringList seen;
        QTimer probe;
        probe.setSingleShot(true);
        connect(&probe, &QTimer::timeout, this, [&seen] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                seen << "menu";
                popup->close();
            }
        });
        // A zero-delay timer fires inside the menu's own event loop if the activation runs one;
        // otherwise it fires during the processEvents below.
        probe.start(0);
        m_window->OnTrayActivated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
        QCoreApplication::processEvents();
        // An inactive timer means the probe has run, so a menu that was opened has been both seen
        // and closed.
        QVERIFY(!probe.isActive());
        if (m_mainPanels)
            seen << "main panel";
        if (m_loginDialogs)
            seen << "login";
        QCOMPARE(seen.join(','), opened);
    }

    void automaticLoginTogglesBothKeys()
    {
        // Turning auto login on also turns saving the password on, and both are written to the
        // file at once.
        m_window->OnCommand(Command::AutoLogin);
        QVERIFY(m_session->settings.GetAutoLogin());
        QVERIFY(m_session->settings.GetSavePassword());
        QVERIFY(StoredFile().find("\nAUTO_LOGIN=1\n") != std::string::npos);
        QVERIFY(StoredFile().find("\nSAVE_PASSWORD=1\n") != std::string::npos);
        // Turning it off again clears both keys.
        m_window->OnCommand(Command::AutoLogin);
        QVERIFY(!m_session->settings.GetAutoLogin());
        QVERIFY(!m_session->settings.GetSavePassword());
        QVERIFY(StoredFile().find("\nAUTO_LOGIN=0\n") != std::string::npos);

        // Showing the main panel after login starts on, so one command stores it as 0.
        m_window->OnCommand(Command::ShowMainAfterLogin);
        QVERIFY(StoredFile().find("\nSHOW_MAIN_AFTER_LOGIN=0\n") != std::string::npos);
    }

    void desktopNoticesSwitchIsStored()
    {
        // Notices start on with fresh settings, so the first command stores 0 and the second
        // stores 1.
        QVERIFY(m_session->settings.GetNotify());
        m_window->OnCommand(Command::DesktopNotices);
        QVERIFY(StoredFile().find("\nNOTIFY=0\n") != std::string::npos);
        m_window->OnCommand(Command::DesktopNotices);
        QVERIFY(StoredFile().find("\nNOTIFY=1\n") != std::string::npos);
    }

    // The entry starts this executable, with -up while automatic login is on, and follows
    // automatic login from the tray and from the login dialog.
    void startWithDesktopWritesAndRemovesTheAutostartEntry()
    {
        // The path lies under the folder given as XDG_CONFIG_HOME in init.
        const std::string entry = m_config->File("autostart/qelclient.desktop");
        const std::string exe = GetProgramPath();
        QVERIFY(!exe.empty());
        m_window->OnCommand(Command::StartWithDesktop);
        QVERIFY(test::FileExists(entry));
        // With auto login off, the entry is the plain form from AutostartEntry::Contents, and it
        // runs the quoted executable without arguments.
        QCOMPARE(test::ReadFile(entry), AutostartEntry::Contents(exe, false));
        QVERIFY(test::ReadFile(entry).find("\nExec=\"" + exe + "\"\n") != std::string::npos);

        // Turning auto login on while the entry exists rewrites the entry with -up added.
        m_window->OnCommand(Command::AutoLogin);
        QVERIFY(test::ReadFile(entry).find("\nExec=\"" + exe + "\" -up\n") != std::string::npos);
        m_session->settings.SetAutoLogin(false); // as the login dialog does
        // Changing the settings directly does not touch the entry; SyncAutostart brings it in line
        // with auto login again.
        m_window->SyncAutostart();
        QCOMPARE(test::ReadFile(entry), AutostartEntry::Contents(exe, false));

        m_window->OnCommand(Command::StartWithDesktop);
        QVERIFY(!test::FileExists(entry));
        // Once the entry is removed, toggling auto login does not create it again.
        m_window->OnCommand(Command::AutoLogin);
        QVERIFY2(!test::FileExists(entry), "automatic login alone makes no entry");
    }

    void autostartFailureIsALogLineNotACrash()
    {
        // A plain file named autostart keeps the autostart folder from being created, so writing
        // the entry fails.
        test::WriteFile(m_config->File("autostart"), "a file where the folder should be");
        m_window->OnCommand(Command::StartWithDesktop);
        QVERIFY(!AutostartEntry::Exists());
        const auto menu = m_window->BuildTrayMenu();
        // After the failure the entry is still listed without a check mark.
        QVERIFY(Describe(menu.get()).contains("  登录桌面后自动启动"));
    }

    void unlockNeedsTheStoredPassword_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("unlocked");
        QTest::newRow("wrong") << "s3cret"
                               << "guess" << false;
        QTest::newRow("right") << "s3cret"
                               << "s3cret" << true;
        // An empty stored password is matched by an empty typed one.
        QTest::newRow("empty matches empty") << ""
                                             << "" << true;
    }

    void unlockNeedsTheStoredPassword()
    {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(bool, unlocked);
        m_session->settings.SetPassword(stored.toStdString());
        m_window->OnCommand(Command::Lock);
        // Types into the unlock dialog once its modal loop runs.
        QTimer::singleShot(0, [typed] {
            auto* dialog = qobject_cast<CInputPswDlg*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            dialog->findChild<QLineEdit*>("1019")->setText(typed);
            dialog->accept();
        });
        m_window->OnCommand(Command::Unlock);
        QCOMPARE(m_window->IsLocked(), !unlocked);
        // A wrong password leaves the window locked and shows exactly one error message; a right
        // one shows none.
        QCOMPARE(m_messages, unlocked ? QStringList() : QStringList({"错误|密码错误"}));
    }

    void loginStoresServersAndStartsTheWatch()
    {
        QVERIFY(!m_window->IsOnline());
        StartLogin(ProtocolPeer::LoginMode::Accept);
        QVERIFY(m_window->IsOnline());
        // The network watch runs only while online: a login starts it and a logout stops it.
        QVERIFY(m_window->NetworkWatchRunning());
        // Both servers from the reply set in init are stored one after the other in the file.
        QVERIFY(StoredFile().find("\nSERVER1=127.0.0.1\nSERVER2=127.0.0.9\n") != std::string::npos);

        m_window->OnCommand(Command::LogOut);
        Settle();
        QVERIFY(!m_window->IsOnline());
        QVERIFY(!m_window->NetworkWatchRunning());
    }

    void mainPanelAfterLogin_data()
    {
        QTest::addColumn<bool>("first");
        QTest::addColumn<bool>("autoLogin");
        QTest::addColumn<bool>("showMain");
        QTest::addColumn<int>("domains");
        // The number of main-panel openings. The rows give this rule: the panel opens when there
        // are no domains, or on the first login when both auto login and show-after-login are on.
        // For example, a first login by hand with two domains opens nothing.
        QTest::addColumn<int>("opened");
        QTest::newRow("first, automatic, show") << true << true << true << 2 << 1;
        QTest::newRow("first, automatic, no show") << true << true << false << 2 << 0;
        QTest::newRow("first, by hand") << true << false << true << 2 << 0;
        QTest::newRow("first, no domain") << true << false << false << 0 << 1;
        QTest::newRow("later, show") << false << true << true << 2 << 0;
        QTest::newRow("later, no domain") << false << true << true << 0 << 1;
    }

    void mainPanelAfterLogin()
    {
        QFETCH(bool, first);
        QFETCH(bool, autoLogin);
        QFETCH(bool, showMain);
        QFETCH(int, domains);
        QFETCH(int, opened);
        ControlWindow::FirstLogin() = first;
        m_session->settings.SetAutoLogin(autoLogin);
        m_session->settings.SetShowMainAfterLogin(showMain);
        // Builds a list of the given number of identical domain names, from none to two.
        m_session->settings.SetDomains(
            std::vector<std::string>(static_cast<size_t>(domains), "x.example"));
        StartLogin(ProtocolPeer::LoginMode::Accept);
        QCoreApplication::processEvents();
        QCOMPARE(m_mainPanels, opened);
        // Any login, whatever the row, clears the first-login flag.
        QVERIFY(!ControlWindow::FirstLogin());
    }

    void networkWatchLogsInAgainWhenTheNetworkReturns()
    {
        StartLogin(ProtocolPeer::LoginMode::Accept);
        // The first check only records that the network is alive and starts no login.
        m_window->CheckNetwork(); // the first answer is only remembered
        QCOMPARE(m_logins, 0);
        m_networkAlive = false;
        // A check that finds the network gone stops the session, and the engine then reports
        // Stopped.
        m_window->CheckNetwork();
        Settle();
        SessionStatus status;
        m_session->engine.QueryStatus(status);
        QCOMPARE(status.state, SessionState::Stopped);
        // A second check while the network is still gone logs in no one.
        m_window->CheckNetwork();
        QCOMPARE(m_logins, 0);
        m_networkAlive = true;
        // The change from gone to alive calls the login callback once.
        m_window->CheckNetwork();
        QCOMPARE(m_logins, 1);
    }

    void trayTip_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("egress");
        QTest::addColumn<QString>("tip");
        // The session states are passed as ints in the table's columns and cast back in trayTip.
        const int loggingIn = int(SessionState::LoggingIn);
        const int online = int(SessionState::Online);
        const int stopped = int(SessionState::Stopped);
        QTest::newRow("online") << online << "alice"
                                << "1.2.3.4"
                                << "QelClient - 正常 alice 1.2.3.4";
        // Only the online state shows the account and egress; the other states ignore them.
        QTest::newRow("logging in names nobody") << loggingIn << "alice"
                                                 << "1.2.3.4"
                                                 << "QelClient - 正在登录..";
        QTest::newRow("stopped names nobody") << stopped << "alice"
                                              << "1.2.3.4"
                                              << "QelClient - 断开";
        // An empty egress adds no trailing space.
        QTest::newRow("no egress yet") << online << "alice"
                                       << ""
                                       << "QelClient - 正常 alice";
        // Control characters, line breaks, the tab, the escape character and the format mark are
        // removed; the printable "[2J" after the escape stays.
        QTest::newRow("control characters dropped") << online << "al\x01ice\r\n"
                                                    << "1.2.3.4\t\x1b[2J\u200e"
                                                    << "QelClient - 正常 alice 1.2.3.4[2J";
        // The prefix has 15 characters, so 49 characters of the account fill the tip to 64, and
        // the egress is dropped entirely.
        QTest::newRow("cut at 64") << online << QString(80, 'a') << "1.2.3.4"
                                   << "QelClient - 正常 " + QString(49, 'a');
        // 63 characters before the emoji: its two halves are not cut apart.
        QTest::newRow("no half a character")
            << online << QString(48, 'a') + QString::fromUtf8("\U0001F600b") << "1.2.3.4"
            << "QelClient - 正常 " + QString(48, 'a');
    }

    void trayTip()
    {
        QFETCH(int, state);
        QFETCH(QString, account);
        QFETCH(QString, egress);
        QFETCH(QString, tip);
        const QString made = ControlWindow::TrayTip(SessionState(state), account, egress);
        QCOMPARE(made, tip);
        // The 64-character limit is counted in QString's UTF-16 units.
        QVERIFY(made.size() <= 64);
    }

    void trayTipFollowsTheSession()
    {
        QCOMPARE(m_window->CurrentTrayTip(), QString("QelClient - 断开"));
        StartLogin(ProtocolPeer::LoginMode::Silent);
        // The tip can change after the state does, so QTRY_COMPARE waits for it.
        QTRY_COMPARE(m_window->CurrentTrayTip(), QString("QelClient - 正在登录.."));
        StartLogin(ProtocolPeer::LoginMode::Accept);
        SessionStatus status;
        m_session->engine.QueryStatus(status);
        // The egress the peer reports is expected to appear in the online tip.
        QVERIFY(!status.egress.empty());
        QTRY_COMPARE(m_window->CurrentTrayTip(),
                     "QelClient - 正常 alice.ddns " + QString::fromStdString(status.egress));
        m_window->OnCommand(Command::LogOut);
        Settle();
        QTRY_COMPARE(m_window->CurrentTrayTip(), QString("QelClient - 断开"));
    }

    void trayTipShowsMarkupAsText()
    {
        StartLogin(ProtocolPeer::LoginMode::Accept, "<b>bob</b>");
        SessionStatus status;
        m_session->engine.QueryStatus(status);
        QCOMPARE(status.userName, std::string("<b>bob</b>"));
        const QString plain =
            "QelClient - 正常 <b>bob</b> " + QString::fromStdString(status.egress);
        // What a tooltip shows of its text.
        const auto shown = [](const QString& tip) {
            if (!Qt::mightBeRichText(tip))
                return tip;
            QTextDocument document;
            document.setHtml(tip);
            return document.toPlainText();
        };
        // The tip must show the tags literally, so markup in the user name has to reach the
        // tooltip in a form that renders as the raw text.
        QTRY_COMPARE(shown(m_window->CurrentTrayTip()), plain);
    }

    void noTrayOpensAWindowOnce_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("line");
        QTest::newRow("online: the main panel") << true << "未找到系统托盘，打开主面板";
        QTest::newRow("offline: the login dialog") << false << "未找到系统托盘，打开登录窗口";
    }

    void noTrayOpensAWindowOnce()
    {
        QFETCH(bool, online);
        QFETCH(QString, line);
        // The offscreen platform has no tray.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        if (online) {
            // A domain and show-after-login off keep the login from opening the main panel under
            // the rules in mainPanelAfterLogin.
            m_session->settings.SetDomains({"x.example"});
            m_session->settings.SetShowMainAfterLogin(false);
            StartLogin(ProtocolPeer::LoginMode::Accept);
            QVERIFY(m_window->IsOnline());
        }
        // A second window with its own hooks and a 300 ms no-tray timeout, so only its reaction is
        // counted here.
        ControlWindow window(m_session->engine, m_session->settings, m_executor, [] {});
        int mainPanels = 0;
        int loginDialogs = 0;
        window.ExtraDialogs().mainPanel = [&mainPanels] { ++mainPanels; };
        window.ExtraDialogs().login = [&loginDialogs] { ++loginDialogs; };
        window.SetNoTrayTimeout(300);
        QVERIFY(window.Create());
        const auto logged = [this] {
            return QString::fromStdString(test::ReadFile(m_session->dir.File("qelclient.log")));
        };
        QTest::qWait(150);
        // Nothing opens before 300 ms; then exactly one window opens, the main panel if online and
        // the login dialog otherwise.
        QCOMPARE(mainPanels + loginDialogs, 0);
        QTRY_COMPARE(mainPanels + loginDialogs, 1);
        QCOMPARE(online ? mainPanels : loginDialogs, 1);
        // Only once, however long no tray comes.
        QTest::qWait(1500);
        QCOMPARE(mainPanels + loginDialogs, 1);
        QCOMPARE(logged().count("未找到系统托盘"), 1);
        QCOMPARE(logged().count(line), 1);
    }
};

// With the widgets module included, QTEST_MAIN makes a QApplication, which the window and its
// dialogs need.
QTEST_MAIN(ControlWindowTest)
#include "ControlWindowTest.moc"
