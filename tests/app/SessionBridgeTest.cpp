// The bridge that carries the engine's reports to the GUI thread as signals: reports
// raised by another thread, and by a real engine against the protocol peer on loopback.
#include "app/SessionBridge.h"
#include "ddns/DynamicDns.h"
#include "ddns/LoginRequest.h"
#include "tests/support/BridgedSessionFixture.h"
#include "testserver/ProtocolPeer.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>
#include <memory>
#include <thread>

namespace {

// Records each signal it gets into lists it does not own, so that a call after its
// destruction would show. Direct connections: a slot runs on the thread that emits.
class Receiver : public QObject
{
public:
    // Every connection is direct, so the thread recorded with each entry is the thread that
    // emitted the signal.
    Receiver(SessionBridge& bridge, QStringList& log, QList<QThread*>& threads)
        : m_log(log), m_threads(threads)
    {
        connect(
            &bridge, &SessionBridge::loginFailed, this,
            [this](const QString& message, quint64 report) {
                Record(report, QStringLiteral("failed ") + message);
            },
            Qt::DirectConnection);
        connect(
            &bridge, &SessionBridge::loginSucceeded, this,
            [this](const LoginReply& reply, quint64 report) {
                QString text = QStringLiteral("succeeded %1 %2")
                                   .arg(QString::fromStdString(reply.key),
                                        QString::fromStdString(reply.egress));
                for (const DomainInfo& domain : reply.domains)
                    text += QLatin1Char(' ') + QString::fromStdString(domain.name);
                Record(report, text);
            },
            Qt::DirectConnection);
        connect(
            &bridge, &SessionBridge::sessionReset, this,
            [this](quint64 report) { Record(report, QStringLiteral("reset")); },
            Qt::DirectConnection);
        connect(
            &bridge, &SessionBridge::loginStarted, this,
            [this](int mappingResult, quint64 report) {
                Record(report, QStringLiteral("started %1").arg(mappingResult));
            },
            Qt::DirectConnection);
    }

private:
    // Each entry is prefixed with the bridge's report number, so the log shows both the order and
    // the numbering; the thread goes into a parallel list.
    void Record(quint64 report, const QString& text)
    {
        m_log << QStringLiteral("%1 %2").arg(report).arg(text);
        m_threads << QThread::currentThread();
    }

    QStringList& m_log;
    QList<QThread*>& m_threads;
};

// Plays the engine thread: raises the reports on a thread of its own, and is done when
// this returns.
template <typename Reports> void RaiseOnAnotherThread(Reports reports)
{
    // Joining before returning means every report has been raised by the time the test looks at
    // the log.
    std::thread engineThread(std::move(reports));
    engineThread.join();
}

} // namespace

class SessionBridgeTest : public QObject
{
    Q_OBJECT

private:
    // Rebuilt by init and destroyed by cleanup, so every test sees report numbers starting again
    // at 1.
    std::unique_ptr<test::BridgedSessionFixture> m_session;
    QStringList m_log;
    QList<QThread*> m_threads;

    // Each recorded emission must have happened on the test's own thread, which is the GUI thread
    // here.
    void VerifyAllOnThisThread()
    {
        for (QThread* thread : m_threads)
            QCOMPARE(thread, QThread::currentThread());
    }

    // The flushes on either side of Poll let the engine send its request and then handle the
    // peer's answer, so both reports of the login are raised by the time this returns.
    void StartLogin(ProtocolPeer::LoginMode mode)
    {
        m_session->peer.SetLoginMode(mode);
        LoginRequest request;
        request.userName = "alice";
        const std::string self = "127.0.0.1";
        // All four server addresses point at loopback; only the two ports, taken from the peer,
        // tell the connections apart.
        m_session->engine.StartLogin({request, self, self, self, self, m_session->peer.MainPort(),
                                      m_session->peer.AssPort()});
        m_session->engine.Flush();
        QVERIFY(m_session->peer.Poll(5000) > 0);
        m_session->engine.Flush();
        m_session->engine.Flush();
    }

private Q_SLOTS:
    void init()
    {
        m_session = std::make_unique<test::BridgedSessionFixture>();
        QVERIFY(m_session->Start());
        m_log.clear();
        m_threads.clear();
    }

    void cleanup() { m_session.reset(); }

    void reportsArriveOnTheGuiThreadInOrderWithCopies()
    {
        SessionBridge& bridge = m_session->bridge;
        Receiver receiver(bridge, m_log, m_threads);
        // The lambda runs on a separate std::thread that is joined before the checks below.
        RaiseOnAnotherThread([&bridge] {
            std::string message = "用户名或密码错误";
            bridge.OnLoginFailed(message);
            // The report holds its own copy: what the engine does next cannot reach it.
            message = "changed";
            LoginReply reply;
            reply.key = "K3y";
            reply.egress = "203.0.113.7";
            reply.domains = {{"a.example", 0, "", "", true}, {"b.example", 1, "", "", false}};
            bridge.OnLoginSucceeded(reply);
            reply.key = "changed";
            reply.domains.clear();
            // Ten different report kinds are mixed in, so the order of the queue is tested across
            // signals and not only within one.
            bridge.OnLoginStarted(-1);
            bridge.OnSessionReset();
            bridge.OnLoginStarted(0);
            // With the five reports above, 5 + 100 = 105 reports in all, the count checked next.
            for (int i = 0; i < 100; ++i)
                bridge.OnLoginFailed(std::to_string(i));
        });
        // Nothing is emitted on the thread that raised the reports.
        QCOMPARE(m_log, QStringList());
        // RaisedReports counts reports when they are raised, before any of them is delivered.
        QCOMPARE(bridge.RaisedReports(), quint64(105));

        // Queued reports are delivered only when the GUI thread runs its event loop, numbered 1 to
        // 105 in the order they were raised.
        QCoreApplication::processEvents();
        QStringList expected{
            QStringLiteral("1 failed 用户名或密码错误"),
            QStringLiteral("2 succeeded K3y 203.0.113.7 a.example b.example"),
            QStringLiteral("3 started -1"),
            QStringLiteral("4 reset"),
            QStringLiteral("5 started 0"),
        };
        for (int i = 0; i < 100; ++i)
            expected << QStringLiteral("%1 failed %2").arg(6 + i).arg(i);
        QCOMPARE(m_log, expected);
        // One thread entry per log line shows that no signal was emitted twice.
        QCOMPARE(m_threads.size(), expected.size());
        VerifyAllOnThisThread();
    }

    void engineReportsArriveAsSignals_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("result");
        QTest::newRow("refused") << false << "failed no such user";
        QTest::newRow("accepted") << true << "succeeded K3yFromTheServer 198.51.100.4 home.example";
    }

    void engineReportsArriveAsSignals()
    {
        QFETCH(bool, accept);
        QFETCH(QString, result);
        ProtocolPeer::Reply reply;
        reply.key = "K3yFromTheServer";
        reply.server1 = reply.server2 = "127.0.0.1";
        reply.egress = "198.51.100.4";
        reply.domains = {{"home.example", 0, "", "", true}};
        m_session->peer.SetReply(reply);
        // Both a reply and a refusal are set up, so the login mode alone decides which one the
        // peer sends.
        m_session->peer.SetRefusal("no such user", 3);
        Receiver receiver(m_session->bridge, m_log, m_threads);

        StartLogin(accept ? ProtocolPeer::LoginMode::Accept : ProtocolPeer::LoginMode::Refuse);
        // StartLogin has raised the reports, but nothing shows until the event loop runs.
        QCOMPARE(m_log, QStringList());
        QCoreApplication::processEvents();
        // The router port mapping is off, which counts as done.
        QCOMPARE(m_log, (QStringList{"1 started 0", "2 " + result}));
        VerifyAllOnThisThread();

        if (accept) {
            // Logging out of the accepted session raises a reset, numbered 3 after the two login
            // reports.
            m_session->engine.PostLogout();
            m_session->engine.Flush();
            QCoreApplication::processEvents();
            QCOMPARE(m_log.last(), QStringLiteral("3 reset"));
            VerifyAllOnThisThread();
        }
    }

    void aReceiverDestroyedWithReportsPendingIsNotCalled()
    {
        SessionBridge& bridge = m_session->bridge;
        QStringList goneLog;
        QList<QThread*> goneThreads;
        auto gone = std::make_unique<Receiver>(bridge, goneLog, goneThreads);
        Receiver staying(bridge, m_log, m_threads);

        RaiseOnAnotherThread([&bridge] { bridge.OnLoginStarted(0); });
        QCoreApplication::processEvents();
        // Both receivers got the first report while both were alive; this checks the one that is
        // about to go.
        QCOMPARE(goneLog, QStringList{"1 started 0"});

        RaiseOnAnotherThread([&bridge] {
            bridge.OnLoginFailed("late");
            bridge.OnSessionReset();
        });
        // The receiver is destroyed while two reports are still queued; since it is the context of
        // its connections, they go with it.
        gone.reset();
        QCoreApplication::processEvents();
        QCOMPARE(goneLog, QStringList{"1 started 0"});
        // The numbering goes on across both batches, so the late reports are 2 and 3.
        QCOMPARE(m_log, (QStringList{"1 started 0", "2 failed late", "3 reset"}));
    }

    void aBridgeDestroyedWithReportsPendingEmitsNothing()
    {
        // A second bridge on the same engine, alongside the fixture's own; the count of 2 below
        // shows it saw the started and failed reports.
        auto bridge = std::make_unique<SessionBridge>(m_session->engine);
        Receiver receiver(*bridge, m_log, m_threads);
        QSignalSpy started(bridge.get(), &SessionBridge::loginStarted);
        StartLogin(ProtocolPeer::LoginMode::Refuse);
        QCOMPARE(bridge->RaisedReports(), quint64(2));
        // Destroying the bridge before the event loop runs drops its queued reports: no slot and
        // no spy sees them.
        bridge.reset();
        QCoreApplication::processEvents();
        QCOMPARE(m_log, QStringList());
        QCOMPARE(started.count(), 0);

        // It has left the engine: the next login reports to the fixture's bridge alone.
        QSignalSpy failed(&m_session->bridge, &SessionBridge::loginFailed);
        // The receiver was connected only to the destroyed bridge, so m_log stays empty while the
        // fixture's bridge reports the failure.
        StartLogin(ProtocolPeer::LoginMode::Refuse);
        QCoreApplication::processEvents();
        QCOMPARE(failed.count(), 1);
        QCOMPARE(m_log, QStringList());
    }
};

QTEST_GUILESS_MAIN(SessionBridgeTest)
#include "SessionBridgeTest.moc"
