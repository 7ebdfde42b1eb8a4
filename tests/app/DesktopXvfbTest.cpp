// The client as a process on an X server with a tray (run by with-xvfb), driven through
// xdotool as a user would: windows closed, the tray icon clicked, Exit chosen.
#include "config/ClientSettings.h"
#include "ddns/ServerMessage.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PeerThread.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <xcb/xcb.h>

namespace {

// The test's own connection to the X server, for what xdotool cannot do.
xcb_connection_t* X()
{
    static xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    return connection;
}

xcb_atom_t Atom(const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(X(), xcb_intern_atom(X(), 0, strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// What a window manager sends when the user clicks a window's close button.
void SendCloseRequest(const QString& id)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id.toUInt();
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(X(), 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(X());
}

// Whether a tray holds the tray selection now; Qt's answer may lag behind.
bool TrayRuns()
{
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        X(), xcb_get_selection_owner(X(), Atom("_NET_SYSTEM_TRAY_S0")), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

// A dialog: a managed window, larger than a tray icon. Popup menus are override-redirect.
bool IsDialog(const QString& id)
{
    const xcb_window_t window = id.toUInt();
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(X(), xcb_get_window_attributes(X(), window), nullptr);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(X(), xcb_get_geometry(X(), window), nullptr);
    const bool dialog =
        attributes && geometry && !attributes->override_redirect && geometry->width > 64;
    free(attributes);
    free(geometry);
    return dialog;
}

QStringList Xdo(const QStringList& args)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), args);
    xdotool.waitForFinished(10000);
    return QString::fromUtf8(xdotool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The client's visible windows: id and title.
QList<std::pair<QString, QString>> ClientWindows()
{
    QList<std::pair<QString, QString>> windows;
    for (const QString& id : Xdo({"search", "--onlyvisible", "--class", "qelclient"}))
        windows.append({id, Xdo({"getwindowname", id}).value(0)});
    return windows;
}

// The login dialog has no title of its own: "(login)" stands for it.
QString WindowTitled(const QString& title)
{
    const bool login = title == QLatin1String("(login)");
    for (const auto& [id, name] : ClientWindows())
        if (login ? name == QLatin1String("qelclient") && IsDialog(id) : name == title)
            return id;
    return {};
}

// The tray icon and a popup menu are both untitled, that is named after the program.
QStringList Untitled()
{
    QStringList ids;
    for (const auto& [id, name] : ClientWindows())
        if (name == QLatin1String("qelclient") && !IsDialog(id))
            ids << id;
    return ids;
}

const QStringList kTrayerArgs = {"--edge",  "top",      "--align", "right",         "--widthtype",
                                 "request", "--height", "32",      "--transparent", "false"};

} // namespace

class DesktopXvfbTest : public QObject
{
    Q_OBJECT

private:
    QString m_tray;
    QProcess* m_client = nullptr;
    test::PeerThread* m_peer = nullptr;
    // The tray this test started in place of the one with-xvfb started.
    QProcess m_trayer;

    void StopTray()
    {
        if (m_trayer.state() != QProcess::NotRunning) {
            m_trayer.kill();
            m_trayer.waitForFinished();
        } else if (const qint64 pid = qEnvironmentVariableIntValue("QEL_TRAYER_PID")) {
            ::kill(pid, SIGTERM);
            qunsetenv("QEL_TRAYER_PID");
        }
        QTRY_VERIFY_WITH_TIMEOUT(!TrayRuns(), 10000);
    }

    void StartTray()
    {
        m_trayer.start(QStringLiteral("trayer"), kTrayerArgs);
        QVERIFY(m_trayer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TrayRuns(), 10000);
    }

    // The client still runs and, with a session, keeps sending heartbeats.
    void CheckAlive(const QString& step)
    {
        QVERIFY2(m_client->state() == QProcess::Running, qPrintable(step));
        if ((*m_peer)->Of(CMD_LOGIN).empty())
            return;
        const size_t heartbeats = (*m_peer)->Of(0).size();
        QTRY_VERIFY2_WITH_TIMEOUT((*m_peer)->Of(0).size() >= heartbeats + 2, qPrintable(step),
                                  10000);
    }

    void OpenTrayMenu()
    {
        // Xvfb now and then loses a click that comes right after a window went; one more
        // click then opens the menu.
        for (int attempt = 0; attempt < 3 && Untitled().size() < 2; ++attempt) {
            Xdo({"mousemove", "--window", m_tray, "11", "15", "click", "3"});
            if (QTest::qWaitFor([] { return Untitled().size() == 2; }, 3000))
                break;
        }
        QCOMPARE(Untitled().size(), 2);
    }

    // A step of a scenario: "see TITLE", "gone TITLE", "close TITLE" (by Escape), "shut
    // TITLE" (by its close button), "enter TITLE" (by its default button), "password TEXT"
    // (typed into the password dialog), "menu KEY...", "click X N" (N clicks at X in the
    // icon as one gesture), "no menu", "tray off", "tray on" (the tray stopped or started)
    // and "docked" (the icon is in the tray and opens its menu). A window closed leaves
    // the client running with its session.
    void Run(const QString& step)
    {
        QStringList words = step.split(' ');
        const QString verb = words.takeFirst();
        const QString title = words.join(' ');
        if (verb == "see" || verb == "close" || verb == "shut" || verb == "enter") {
            QTRY_VERIFY2_WITH_TIMEOUT(!WindowTitled(title).isEmpty(), qPrintable(step), 10000);
            if (verb == "see")
                return;
            if (verb == "shut")
                SendCloseRequest(WindowTitled(title));
            else
                Xdo({"windowfocus", "--sync", WindowTitled(title), "key",
                     verb == "close" ? "Escape" : "Return"});
            QTRY_VERIFY2_WITH_TIMEOUT(WindowTitled(title).isEmpty(), qPrintable(step), 10000);
            CheckAlive(step);
        } else if (verb == "gone") {
            QTRY_VERIFY2_WITH_TIMEOUT(WindowTitled(title).isEmpty(), qPrintable(step), 5000);
        } else if (verb == "password") {
            const QString dialog = "输入密码";
            QTRY_VERIFY2_WITH_TIMEOUT(!WindowTitled(dialog).isEmpty(), qPrintable(step), 10000);
            Xdo({"windowfocus", "--sync", WindowTitled(dialog), "type", title});
            Xdo({"key", "Return"});
            QTRY_VERIFY2_WITH_TIMEOUT(WindowTitled(dialog).isEmpty(), qPrintable(step), 5000);
        } else if (verb == "tray") {
            if (title == "off")
                StopTray();
            else
                StartTray();
        } else if (verb == "docked") {
            QTRY_COMPARE_WITH_TIMEOUT(Untitled().size(), 1, 10000);
            m_tray = Untitled().value(0);
            OpenTrayMenu();
            Xdo({"key", "Escape"});
            QTRY_COMPARE_WITH_TIMEOUT(Untitled().size(), 1, 5000);
        } else if (verb == "menu") {
            OpenTrayMenu();
            Xdo(QStringList{"key"} + words);
        } else if (verb == "click") {
            Xdo({"mousemove", "--window", m_tray, words[0], "15", "click", "--repeat", words[1],
                 "--delay", "80", "1"});
        } else if (verb == "no") {
            // A menu would be up within a moment of the click.
            QVERIFY(!QTest::qWaitFor([] { return Untitled().size() > 1; }, 1000));
            QCOMPARE(Untitled(), QStringList{m_tray});
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("xdotool is not installed (scripts/install-deps test brings it)");
        // trayer takes the tray selection a moment after it starts.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void cleanupTestCase()
    {
        m_trayer.kill();
        m_trayer.waitForFinished();
    }

    void scenario_data()
    {
        QTest::addColumn<bool>("showMain");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<bool>("autoLogin");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("ending");
        // The online menu; the offline one starts with "登录" and lacks the main panel, Log
        // out and Lock. A locked client's menu holds only Unlock and Exit.
        const QString mainPanel = "menu Down Return";
        const QString removeService = "menu Down Down Down Right Down Return";
        const QString serverSettings = "menu Down Down Down Down Right Down Down Return";
        const QString upnpSettings = "menu Down Down Down Down Right Down Down Down Return";
        const QString ipMonitor = "menu Down Down Down Down Down Right Return";
        const QString routeTrace = "menu Down Down Down Down Down Right Down Down Return";
        const QString ping = "menu Down Down Down Down Down Right Down Down Down Return";
        const QString log = "menu Down Down Down Down Down Down Return";
        const QString lock = "menu Down Down Down Down Down Down Down Return";
        const QString about = "menu Up Up Return";
        const QString unlock = "menu Down Return";
        const QString logIn = "menu Down Return";
        QTest::newRow("closed windows leave the session running")
            << true << false << true
            << QStringList{"close 动态域名主面板", ping, "close ping命令工具", serverSettings,
                           "close 服务器设置"}
            << "signal";
        // Clicks a few pixels apart make no double click together.
        QTest::newRow("double click opens the main panel, a single click nothing")
            << false << false << true
            << QStringList{"click 3 1",          "no menu", "click 18 2",
                           "see 动态域名主面板", "no menu", "close 动态域名主面板"}
            << "exit";
        QTest::newRow("Exit with the upgrade window open")
            << false << true << true << QStringList{"see 系统升级"} << "exit";
        QTest::newRow("SIGTERM with the upgrade window open")
            << false << true << true << QStringList{"see 系统升级"} << "signal";
        QTest::newRow("every window of the menu closes by its close button and by Escape")
            << false << false << true
            << QStringList{mainPanel,
                           "shut 动态域名主面板",
                           mainPanel,
                           "close 动态域名主面板",
                           "click 18 2",
                           "shut 动态域名主面板",
                           serverSettings,
                           "shut 服务器设置",
                           serverSettings,
                           "close 服务器设置",
                           serverSettings,
                           "enter 服务器设置",
                           upnpSettings,
                           "shut UPNP设置",
                           upnpSettings,
                           "close UPNP设置",
                           upnpSettings,
                           "enter UPNP设置",
                           log,
                           "shut 日志",
                           log,
                           "close 日志",
                           about,
                           "shut 关于 QelClient",
                           about,
                           "close 关于 QelClient",
                           about,
                           "enter 关于 QelClient",
                           ipMonitor,
                           "shut IP数据包监听",
                           ipMonitor,
                           "close IP数据包监听",
                           routeTrace,
                           "shut 路由跟踪",
                           routeTrace,
                           "close 路由跟踪",
                           ping,
                           "shut ping命令工具",
                           ping,
                           "close ping命令工具",
                           removeService,
                           "shut QELClient",
                           removeService,
                           "close QELClient",
                           removeService,
                           "enter QELClient"}
            << "exit";
        QTest::newRow("the login dialog closes, and logs in by its button")
            << false << false << false
            << QStringList{"shut (login)", logIn, "close (login)", logIn, "enter (login)"}
            << "exit";
        // Each dialog waits in its own loop; the tray must still answer.
        QTest::newRow("lock and unlock with dialogs open, then Exit")
            << false << false << true
            << QStringList{mainPanel,
                           "see 动态域名主面板",
                           serverSettings,
                           "see 服务器设置",
                           lock,
                           "gone 动态域名主面板",
                           "gone 服务器设置",
                           unlock,
                           "shut 输入密码",
                           unlock,
                           "close 输入密码",
                           unlock,
                           "password wrong",
                           "enter 错误",
                           "gone 动态域名主面板",
                           unlock,
                           "password s3cret",
                           "see 动态域名主面板",
                           "see 服务器设置"}
            << "exit";
        QTest::newRow("the icon docks in a tray that comes late and in a restarted one")
            << false << false << true
            << QStringList{"tray off", "tray on", "docked", "tray off", "tray on", "docked"}
            << "exit";
    }

    void scenario()
    {
        QFETCH(bool, showMain);
        QFETCH(bool, upgrade);
        QFETCH(bool, autoLogin);
        QFETCH(QStringList, steps);
        QFETCH(QString, ending);

        test::TempDir dir;
        const std::string exe = dir.File("qelclient");
        std::filesystem::copy_file(QEL_CLIENT_EXE, exe);
        std::filesystem::copy_file(QEL_CLIENT_HEADLESS_EXE, dir.File("qelclient-headless"));

        // An installer that never arrives whole keeps the upgrade window downloading.
        LoopbackHttpServer http;
        http.Hold("/QelUpdate.bin",
                  "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + QByteArray(2000, 'x'));
        test::PeerThread peer;
        QVERIFY(peer.Ok());
        ProtocolPeer::Reply reply;
        reply.reportSpan = 200;
        if (upgrade) {
            reply.version = "3.01";
            reply.downloadUrl = http.Url("/QelUpdate.bin").toStdString();
            reply.forceUpdate = true;
        }
        peer->SetReply(reply);

        ClientSettings settings(dir.File("qelclient.dat"));
        settings.SetUserName("alice.ddns");
        settings.SetPassword("s3cret");
        settings.SetServer1("127.0.0.1");
        settings.SetServer2("127.0.0.1");
        settings.SetMainPort(peer->MainPort());
        settings.SetAssPort(peer->AssPort());
        settings.SetDomains({"alpha.example.net"});
        settings.SetAutoLogin(autoLogin);
        settings.SetSavePassword(true);
        settings.SetShowMainAfterLogin(showMain);
        QVERIFY(settings.Save());

        QProcess client;
        const auto stop = qScopeGuard([&client] {
            client.kill();
            client.waitForFinished();
        });
        m_client = &client;
        m_peer = &peer;
        // A tray that is there before the client; the late tray comes 3 s after it.
        const bool lateTray = steps.value(0) == "tray off";
        if (lateTray) {
            Run(steps.takeFirst());
            QVERIFY(!QTest::currentTestFailed());
        } else if (!TrayRuns()) {
            StartTray();
        }
        client.start(QString::fromStdString(exe), {});
        QVERIFY(client.waitForStarted());
        if (autoLogin)
            QTRY_VERIFY_WITH_TIMEOUT(peer->Of(0).size() >= 1, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(!WindowTitled("(login)").isEmpty(), 10000);
        if (lateTray) {
            QTest::qWait(3000);
            QVERIFY(Untitled().isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(Untitled().size(), 1, 10000);
            m_tray = Untitled().value(0);
        }

        for (const QString& step : steps) {
            Run(step);
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(client.state(), QProcess::Running);
        const size_t heartbeats = peer->Of(0).size();
        QTRY_VERIFY_WITH_TIMEOUT(peer->Of(0).size() >= heartbeats + 2, 10000);

        if (ending == "exit")
            Run("menu Up Return");
        else
            client.terminate();
        QVERIFY(client.waitForFinished(10000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(peer->Of(CMD_OFFLINE).size(), size_t(1), 5000);
        QCOMPARE(peer->Of(CMD_LOGIN).size(), size_t(1));
    }
};

QTEST_MAIN(DesktopXvfbTest)
#include "DesktopXvfbTest.moc"
