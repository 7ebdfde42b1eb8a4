// Desktop notices end to end: the control window with a real engine against the protocol
// peer, the notifier on a private session bus, and a notification service stub on that
// bus that records what it is asked to show. Then the client as a process: with windows it
// notifies, headless it never touches the bus.
#include "app/ControlWindow.h"
#include "app/DesktopNotifier.h"
#include "app/QtExecutor.h"
#include "config/ClientSettings.h"
#include "ddns/DynamicDns.h"
#include "ddns/ServerMessage.h"
#include "tests/support/PeerThread.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>
#include <filesystem>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The well-known name and object path of the freedesktop notification service on the session bus.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

// The desktop's notification service as far as the client uses it.
class NotificationStub : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One Notify call as the stub received it, plus the id it returned.
    struct Call
    {
        QString app;
        uint replaces;
        QString summary;
        QString body;
        uint id;
    };
    QList<Call> calls;
    int capabilityQueries = 0;
    // Decides whether GetCapabilities reports body markup; the client escapes server text only
    // when it is reported.
    bool markup = true;
    // Takes every call and never answers, as a hung service would.
    bool stalled = false;

public Q_SLOTS:
    QStringList GetCapabilities()
    {
        ++capabilityQueries;
        if (stalled)
            setDelayedReply(true);
        // The capability list tells the client whether it may send markup in bodies.
        return markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
    }

    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout)
    {
        Q_UNUSED(icon);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        Q_UNUSED(timeout);
        // A notice that replaces another keeps that notice's id; a new one takes the next id,
        // starting at 7.
        const uint id = replaces != 0 ? replaces : m_nextId++;
        calls.append({app, replaces, summary, body, id});
        return id;
    }

    // Exported so the interface has this method; it does nothing.
    void CloseNotification(uint) {}

private:
    uint m_nextId = 7;
};

class DesktopNotifyTest : public QObject
{
    Q_OBJECT

private:
    // A private dbus-daemon started once for all tests in initTestCase; each test connects to it
    // anew in init.
    std::optional<test::PrivateSessionBus> m_bus;
    std::unique_ptr<NotificationStub> m_stub;
    std::unique_ptr<test::SessionFixture> m_session;
    QtExecutor m_executor;
    ControlWindow* m_window = nullptr;
    // Turns notices into D-Bus calls on the client connection; the window's notice sink is set to
    // forward to it.
    std::unique_ptr<DesktopNotifier> m_notifier;

    // Both helpers look up named connections opened in init, so the stub and the client are
    // separate peers on the bus.
    QDBusConnection StubBus() { return QDBusConnection(QStringLiteral("stub")); }
    QDBusConnection ClientBus() { return QDBusConnection(QStringLiteral("client")); }

    void RegisterStub()
    {
        // Every slot is exported at the standard path before the service name is taken, so a
        // caller finding the name also finds the object.
        QVERIFY(StubBus().registerObject(kPath, m_stub.get(), QDBusConnection::ExportAllSlots));
        QVERIFY(StubBus().registerService(kService));
    }

    void Settle()
    {
        m_session->engine.Flush();
        m_session->engine.Flush();
        QCoreApplication::processEvents();
    }

    void Answer(ProtocolPeer::LoginMode mode, const std::string& egress,
                const std::string& version = {})
    {
        ProtocolPeer::Reply reply;
        reply.server1 = "127.0.0.1";
        reply.server2 = "127.0.0.1";
        reply.egress = egress;
        reply.version = version;
        // A reply that names a version also carries a download link; without a version both stay
        // empty.
        reply.downloadUrl = version.empty() ? "" : "http://www.varnek.example/qel.exe";
        m_session->peer.SetReply(reply);
        m_session->peer.SetLoginMode(mode);
    }

    void LogIn()
    {
        LoginRequest request;
        request.userName = "alice.ddns";
        const std::string self = "127.0.0.1";
        m_session->engine.StartLogin({request, self, self, self, self, m_session->peer.MainPort(),
                                      m_session->peer.AssPort()});
        m_session->engine.Flush();
        // Waits up to five seconds for the peer to handle the login, then settles so its answer
        // reaches the window and the notices.
        QVERIFY(m_session->peer.Poll(5000) > 0);
        Settle();
    }

    // "summary|body" of each call the stub took, and "replaces" when one replaced another.
    QStringList Shown() const
    {
        QStringList lines;
        for (const auto& call : m_stub->calls)
            lines << call.summary + "|" + call.body +
                         (call.replaces != 0 ? QStringLiteral(" (replaces)") : QString());
        return lines;
    }

    // A round trip to the bus on the client's connection: the answers to what the client
    // sent before have arrived, and are handled.
    void SyncClient()
    {
        // A blocking call on the client connection; the bus answers in order, so replies to the
        // client's earlier calls have already arrived, and processEvents then handles them.
        QVERIFY(ClientBus().interface()->isServiceRegistered(kService).isValid());
        QCoreApplication::processEvents();
    }

    // Moves the fixture's clock by one full coalescing window, so the next notice is not merged
    // with earlier ones.
    void AdvanceAMinute() { m_session->clock.Advance(SessionNotices::kCoalesceMs); }

private Q_SLOTS:
    void initTestCase()
    {
        m_bus.emplace();
        // An empty address means the daemon failed to start, and every test would depend on it.
        QVERIFY2(!m_bus->Address().isEmpty(), "dbus-daemon did not start");
    }

    void init()
    {
        QVERIFY(QDBusConnection::connectToBus(m_bus->Address(), "stub").isConnected());
        QVERIFY(QDBusConnection::connectToBus(m_bus->Address(), "client").isConnected());
        m_stub = std::make_unique<NotificationStub>();
        RegisterStub();
        m_session = std::make_unique<test::SessionFixture>();
        QVERIFY(m_session->Start());
        Answer(ProtocolPeer::LoginMode::Accept, "");
        m_window = new ControlWindow(
            m_session->engine, m_session->settings, m_executor, [] {}, [] { return true; });
        m_window->ExtraDialogs().mainPanel = [] {};
        QVERIFY(m_window->Create());
        // The notifier gets a function that returns the client connection, not the connection
        // itself.
        m_notifier = std::make_unique<DesktopNotifier>([this] { return ClientBus(); });
        m_window->SetNoticeSink(
            [this](const SessionNotices::Notice& notice) { m_notifier->Show(notice); });
    }

    void cleanup()
    {
        // Torn down in reverse: the window and engine first, so nothing produces notices while the
        // notifier, the stub's registrations and the connections go away.
        delete m_window;
        m_session.reset();
        m_notifier.reset();
        StubBus().unregisterService(kService);
        StubBus().unregisterObject(kPath);
        m_stub.reset();
        QDBusConnection::disconnectFromBus("stub");
        QDBusConnection::disconnectFromBus("client");
    }

    void eachSessionEventMakesOneNotice()
    {
        m_session->peer.SetRefusal("密码错误 <b>x</b> & y", 3);
        // A refused login makes one notice, the first call.
        Answer(ProtocolPeer::LoginMode::Refuse, "");
        LogIn();
        QTRY_COMPARE(m_stub->calls.size(), 1);

        Answer(ProtocolPeer::LoginMode::Accept, "203.0.113.7", "3.10");
        // An accepted login that reports a version makes two more calls, three in all.
        LogIn();
        QTRY_COMPARE(m_stub->calls.size(), 3);

        AdvanceAMinute();
        Answer(ProtocolPeer::LoginMode::Accept, "198.51.100.4", "3.10");
        // The peer ends the session and the client logs in again: one notice for the break, then
        // two after the new login with the new egress, six in all.
        m_session->peer.SendRelogin();
        Settle();
        QTRY_COMPARE(m_stub->calls.size(), 4);
        QVERIFY(m_session->peer.Poll(5000) > 0);
        Settle();
        QTRY_COMPARE(m_stub->calls.size(), 6);

        // Ends the user asks for are no news.
        AdvanceAMinute();
        // A logout and login asked for by the user add no notice, as the list below shows.
        m_window->OnCommand(Command::LogOut);
        Settle();
        LogIn();

        // Server text arrives escaped, since this service reads bodies as markup.
        QCOMPARE(Shown(), QStringList({
                              "登录被拒绝|密码错误 &lt;b&gt;x&lt;/b&gt; &amp; y",
                              "已重新登录|与服务器的会话已恢复。",
                              "有新版本|新版本：3.10",
                              "与服务器的连接中断|正在重新登录……",
                              "已重新登录|与服务器的会话已恢复。",
                              "出口IP已改变|203.0.113.7 → 198.51.100.4",
                          }));
        for (const auto& call : m_stub->calls)
            QCOMPARE(call.app, QStringLiteral("QELClient"));
        // The capabilities are asked once and then reused for every later notice.
        QCOMPARE(m_stub->capabilityQueries, 1);
    }

    void plainTextServicesGetServerTextAsItCame()
    {
        // Without reported markup support, the body keeps the server's text exactly, tags and
        // ampersand included.
        m_stub->markup = false;
        m_session->peer.SetRefusal("<a href=\"http://x.example/\">续费</a> & 重试", 3);
        Answer(ProtocolPeer::LoginMode::Refuse, "");
        LogIn();
        QTRY_COMPARE(m_stub->calls.size(), 1);
        QCOMPARE(m_stub->calls[0].body,
                 QStringLiteral("<a href=\"http://x.example/\">续费</a> & 重试"));
    }

    void repeatsWithinAMinuteReplaceTheFirstNotice()
    {
        Answer(ProtocolPeer::LoginMode::Refuse, "");
        // Three refusals within one coalescing window: the first is shown at once and the other
        // two are held.
        for (const char* text : {"第一次", "第二次", "第三次"}) {
            m_session->peer.SetRefusal(text, 3);
            LogIn();
        }
        QTRY_COMPARE(m_stub->calls.size(), 1);
        SyncClient(); // the service's id for the notice is known
        // One millisecond short of the window nothing is delivered; at exactly kCoalesceMs the
        // held repeats go out as one notice.
        m_session->clock.Advance(SessionNotices::kCoalesceMs - 1);
        m_window->DeliverDueNotices();
        m_session->clock.Advance(1);
        m_window->DeliverDueNotices();
        QTRY_COMPARE(m_stub->calls.size(), 2);
        QCOMPARE(Shown(), QStringList({"登录被拒绝|第一次",
                                       "登录被拒绝|第三次\n（一分钟内共2次） (replaces)"}));
        // The merged notice replaces the first one by the id the stub gave it, which was 7.
        QCOMPARE(m_stub->calls[1].replaces, m_stub->calls[0].id);
    }

    void switchedOffNothingReachesTheBus()
    {
        // Notices off: the first refusal makes no call at all.
        m_window->OnCommand(Command::DesktopNotices);
        QVERIFY(!m_session->settings.GetNotify());
        Answer(ProtocolPeer::LoginMode::Refuse, "");
        m_session->peer.SetRefusal("关着", 3);
        LogIn();
        m_window->OnCommand(Command::DesktopNotices);
        // The clock moves a full window so the second refusal is shown at once instead of being
        // held.
        AdvanceAMinute();
        m_session->peer.SetRefusal("开着", 3);
        LogIn();
        // Calls from one connection arrive in order: had the first gone out, it came first.
        QTRY_COMPARE(m_stub->calls.size(), 1);
        QCOMPARE(Shown(), QStringList({"登录被拒绝|开着"}));
    }

    void withoutAServiceNothingBreaks()
    {
        // With no service on the bus, the notifier's calls get error replies, and the login must
        // still proceed.
        StubBus().unregisterService(kService);
        Answer(ProtocolPeer::LoginMode::Refuse, "");
        LogIn();
        SyncClient(); // the notifier's question has had its error

        Answer(ProtocolPeer::LoginMode::Accept, "203.0.113.7");
        LogIn();
        QVERIFY(m_window->IsOnline());
        SyncClient();

        // A service that comes later is used.
        QVERIFY(StubBus().registerService(kService));
        // Only the later notice is shown: earlier ones that failed are not sent again.
        AdvanceAMinute();
        m_session->peer.SendRelogin();
        Settle();
        QTRY_COMPARE(Shown(), QStringList({"与服务器的连接中断|正在重新登录……"}));
    }

    void aHungServiceHoldsNothingUp()
    {
        // The capability question is never answered, so the notifier must not wait for it while
        // logins go on.
        m_stub->stalled = true;
        QElapsedTimer timer;
        timer.start();
        Answer(ProtocolPeer::LoginMode::Refuse, "");
        LogIn();
        QTRY_COMPARE(m_stub->capabilityQueries, 1);
        Answer(ProtocolPeer::LoginMode::Accept, "203.0.113.7");
        LogIn();
        QVERIFY(m_window->IsOnline());
        // A blocking call would wait for D-Bus's time-out of 25 seconds.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        // Without an answer to its capability question, the notifier sends no Notify at all.
        QCOMPARE(m_stub->calls.size(), 0);
    }

    // A bus that takes the connection and never says a word: its time-out is D-Bus's.
    void aHungBusHoldsNothingUp()
    {
        test::TempDir dir;
        const std::string path = dir.File("bus");
        // A socket that accepts connections but never speaks, so connecting to it as a bus never
        // completes.
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        QVERIFY(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(listen(listener, 8) == 0);
        const QString busAddress = QStringLiteral("unix:path=") + QString::fromStdString(path);
        // The notifier here connects through this socket, and the window's sink still forwards to
        // it.
        m_notifier = std::make_unique<DesktopNotifier>(
            [busAddress] { return QDBusConnection::connectToBus(busAddress, "hung"); });

        QElapsedTimer timer;
        timer.start();
        Answer(ProtocolPeer::LoginMode::Refuse, "");
        LogIn();
        Answer(ProtocolPeer::LoginMode::Accept, "203.0.113.7");
        LogIn();
        QVERIFY(m_window->IsOnline());
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        // Gone, the bus ends the attempt at once.
        close(listener);
        m_notifier.reset();
        QDBusConnection::disconnectFromBus("hung");
        QCOMPARE(m_stub->calls.size(), 0);
    }

    // The built client with the bus in its environment and a server that refuses it.
    void theClientNotifiesWithWindowsAndNeverTouchesTheBusHeadless_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::newRow("windows") << true;
        QTest::newRow("headless") << false;
    }

    void theClientNotifiesWithWindowsAndNeverTouchesTheBusHeadless()
    {
        QFETCH(bool, windows);
        test::TempDir dir;
        const std::string exe = dir.File("qelclient");
        // Both executables are copied into the temporary folder, since the client keeps its files
        // beside its own copy.
        std::filesystem::copy_file(QEL_CLIENT_EXE, exe);
        std::filesystem::copy_file(QEL_CLIENT_HEADLESS_EXE, dir.File("qelclient-headless"));
        test::PeerThread peer;
        QVERIFY(peer.Ok());
        peer->SetLoginMode(ProtocolPeer::LoginMode::Refuse);
        peer->SetRefusal("账号已过期", 3);
        ClientSettings settings(dir.File("qelclient.dat"));
        settings.SetUserName("alice.ddns");
        settings.SetPassword("s3cret!");
        settings.SetServer1("127.0.0.1");
        settings.SetServer2("127.0.0.1");
        settings.SetMainPort(peer->MainPort());
        settings.SetAssPort(peer->AssPort());
        settings.SetDomains({"alpha.example.net"});
        QVERIFY(settings.Save());
        // Names on the bus before the client starts, so the headless run can be shown to have
        // registered none.
        const QStringList namesBefore = StubBus().interface()->registeredServiceNames().value();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_bus->Address());
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.File("config")));
        // The client keeps its files beside its copy.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QELCLIENT_HOME"})
            env.remove(name);
        if (windows)
            env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess client;
        client.setProcessEnvironment(env);
        // With -up the client logs in at start with the stored account, and the peer refuses it.
        client.start(QString::fromStdString(exe), {"-up"});
        QVERIFY(client.waitForStarted(5000));
        // The client's log is printed if the peer never receives a login.
        QVERIFY2(peer.WaitFor(CMD_LOGIN, 1), test::ReadFile(dir.File("qelclient.log")).c_str());
        QTRY_VERIFY_WITH_TIMEOUT(test::ReadFile(dir.File("qelclient.log")).find("账号已过期") !=
                                     std::string::npos,
                                 10000);
        if (windows) {
            QTRY_COMPARE_WITH_TIMEOUT(Shown(), QStringList({"登录被拒绝|账号已过期"}), 10000);
        } else {
            // The windowed client's notice came within this time above.
            QTest::qWait(500);
            QCOMPARE(Shown(), QStringList());
            // The headless client neither asks for capabilities nor takes a bus name.
            QCOMPARE(m_stub->capabilityQueries, 0);
            QCOMPARE(StubBus().interface()->registeredServiceNames().value(), namesBefore);
        }
        client.terminate();
        QVERIFY(client.waitForFinished(5000));
        // After terminate, the client is expected to finish within five seconds with exit code 0.
        QCOMPARE(client.exitCode(), 0);
    }
};

QTEST_MAIN(DesktopNotifyTest)
#include "DesktopNotifyTest.moc"
