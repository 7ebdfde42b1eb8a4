// The service's status reports against a notify socket opened by the test.
#include "app/ServiceMode.h"
#include "tests/support/TestSupport.h"

#include <QtTest>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class ServiceModeTest : public QObject
{
    Q_OBJECT

private:
    // Created fresh in init and deleted in cleanup, so each test binds its notify socket in a
    // directory of its own.
    test::TempDir* m_dir = nullptr;
    int m_fd = -1;

    // Drains every datagram already queued on the socket without waiting, one string per datagram,
    // and returns an empty list when nothing is pending; a test calls it to see what the last step
    // sent and to clear the queue for the next one.
    QStringList Received()
    {
        QStringList messages;
        char buffer[4096];
        pollfd fd{m_fd, POLLIN, 0};
        // A zero timeout makes poll answer at once, so the loop ends as soon as the queue is empty
        // instead of blocking.
        while (poll(&fd, 1, 0) > 0) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            messages << QString::fromUtf8(buffer, static_cast<int>(n));
        }
        return messages;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = new test::TempDir;
        // A datagram socket keeps each report apart, so one call to the service shows up as
        // exactly one entry in Received.
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = m_dir->File("notify");
        // snprintf cuts the path short rather than overrun sun_path when the temporary directory
        // is deep.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        QCOMPARE(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Set only after bind succeeds, so the service under test finds a socket already listening
        // at this path.
        qputenv("NOTIFY_SOCKET", QByteArray::fromStdString(path));
    }

    // The watchdog variables set by one test are cleared here too, or they would carry into the
    // tests after it.
    void cleanup()
    {
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
        qunsetenv("WATCHDOG_PID");
        close(m_fd);
        delete m_dir;
    }

    void statusRecordKeepsTheCheckpointRule()
    {
        ServiceMode service({}, 2);
        struct Step
        {
            int state;
            unsigned checkPoint;
            int accepted;
            const char* message;
        };
        // The checkpoint climbs only across repeated pending reports and falls back to 0
        // otherwise: 1 while starting, 0 once running, 2 then 3 over two StopPending reports, 0
        // when stopped.
        const Step steps[] = {
            {ServiceState::StartPending, 1, 0, "STATUS=Starting\nEXTEND_TIMEOUT_USEC=7000000"},
            {ServiceState::Running, 0, 1, "READY=1\nSTATUS=Running"},
            {ServiceState::StopPending, 2, 1, "STOPPING=1\nSTATUS=Stopping"},
            {ServiceState::StopPending, 3, 1, "STOPPING=1\nSTATUS=Stopping"},
            {ServiceState::Stopped, 0, 1, "STATUS=Stopped"},
        };
        for (const Step& step : steps) {
            // Only the step with state value 2 passes a wait hint, and its 7000 ms shows up in the
            // message as EXTEND_TIMEOUT_USEC=7000000, that is 7000 × 1000 microseconds.
            QVERIFY(service.ReportServiceStatus(step.state, 0, step.state == 2 ? 7000 : 0));
            QCOMPARE(service.Status().currentState, step.state);
            QCOMPARE(service.Status().checkPoint, step.checkPoint);
            QCOMPARE(service.Status().controlsAccepted, step.accepted);
            QCOMPARE(service.Status().serviceType, 0x130u);
            QCOMPARE(Received(), QStringList{step.message});
        }
    }

    void failedReportBecomesTheExitCode()
    {
        // With no notify socket the report has nowhere to go, so it must return false and leave a
        // nonzero LastError.
        qunsetenv("NOTIFY_SOCKET");
        ServiceMode service({}, 2);
        QVERIFY(!service.ReportServiceStatus(ServiceState::Running, 0, 0));
        QVERIFY(service.LastError() != 0);
    }

    void serviceRunsTheClientBetweenRunningAndStopped()
    {
        QStringList calls;
        unsigned watchdogMs = 0;
        TimerHandler* watchdog = nullptr;
        ServiceMode::Client client;
        client.start = [&] {
            calls << "start";
            return true;
        };
        client.run = [&] {
            calls << "run";
            Received(); // what came before the loop
        };
        client.quit = [&] { calls << "quit"; };
        client.shutdown = [&] { calls << "shutdown"; };
        // The handler is kept so the test can fire the watchdog by hand after the service has
        // returned.
        client.addWatchdogTimer = [&](TimerHandler* handler, unsigned ms) {
            watchdog = handler;
            watchdogMs = ms;
        };
        client.removeWatchdogTimer = [&] { calls << "no watchdog"; };
        // 60000000 microseconds is 60 s, and the pid names this process; the timer the service
        // asks for is half of that, the 30000 ms checked below.
        qputenv("WATCHDOG_USEC", "60000000");
        qputenv("WATCHDOG_PID", QByteArray::number(getpid()));
        ServiceMode service(client, 2);
        QCOMPARE(service.RunAsService(), 0);
        // The watchdog timer is removed after the run loop returns and before shutdown.
        QCOMPARE(calls, QStringList({"start", "run", "no watchdog", "shutdown"}));
        QCOMPARE(watchdogMs, 30000u);
        // run drained everything sent before the loop, so only the report sent after it is left.
        QCOMPARE(Received(), QStringList{"STATUS=Stopped"});
        QVERIFY(watchdog);
        // Firing the saved handler by hand must send exactly one keep-alive datagram.
        watchdog->OnTimer();
        QCOMPARE(Received(), QStringList{"WATCHDOG=1"});

        // A stop signal makes the client quit its loop and moves the recorded state to
        // StopPending.
        service.OnStopSignal();
        QCOMPARE(calls.last(), QString("quit"));
        QCOMPARE(service.Status().currentState, ServiceState::StopPending);
    }
};

QTEST_MAIN(ServiceModeTest)
#include "ServiceModeTest.moc"
