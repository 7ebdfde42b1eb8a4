// The hub without windows, on both loops, with a real engine against the protocol peer on
// loopback: the engine's reports hop to the loop thread, login success and session reset,
// the network watch and Exit.
#include "app/ControlCore.h"
#include "app/CoreExecutor.h"
#include "ddns/DynamicDns.h"
#include "platform/NetworkState.h"
#include "tests/app/ExecutorKinds.h"
#include "tests/support/LoopbackNamespace.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionStatePrinter.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

// Notes where the hub's work runs, and what it would open.
class RecordingCore : public ControlCore
{
public:
    using ControlCore::ControlCore;

    void OnCommand(int id) override
    {
        commands.push_back(id);
        // The flag only ever goes from true to false, so a single call from another thread, such
        // as the engine's own, leaves it false for the rest of the test.
        onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
        ControlCore::OnCommand(id);
    }

    // Every command id, in the order the core received it, whether the test sent it or the hub
    // sent it to itself.
    std::vector<int> commands;
    // One entry per SetOnline call; a login, a reset, a second login and a Log out give {true,
    // false, true, false}.
    std::vector<bool> onlineChanges;
    bool onLoopThread = true;
    // Taken when the core is built, on the test's thread; RunPending is also called from that
    // thread, so work the loop runs matches it and direct calls from elsewhere do not.
    std::thread::id loopThread = std::this_thread::get_id();

protected:
    // Records each online change and its thread before the real hub acts on it.
    void SetOnline(bool online) override
    {
        onlineChanges.push_back(online);
        onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
        ControlCore::SetOnline(online);
    }
};

// Start must run first, since every other helper uses m_core, m_executor or the started session.
class ControlCoreFixture
{
protected:
    // Without networkAlive the hub watches the machine's own network.
    void Start(const test::ExecutorKind& kind, bool ownNetwork = false)
    {
        ASSERT_TRUE(m_session.Start());
        ProtocolPeer::Reply reply;
        // The two servers of the peer's answer; a login success is expected to store them as
        // SERVER1 and SERVER2.
        reply.server1 = "127.0.0.1";
        reply.server2 = "127.0.0.9";
        m_session.peer.SetReply(reply);
        // The executor's timers read m_clock, which is not the session's clock; the notice tests
        // move m_session.clock, and the watch tests move this one through Advance.
        m_executor = kind.make(m_clock);
        // Left empty when ownNetwork is set, so the hub falls back to the machine's network;
        // otherwise each check is counted and answered from m_networkAlive, which a test can flip.
        std::function<bool()> networkAlive;
        if (!ownNetwork)
            networkAlive = [this] {
                ++m_networkChecks;
                return m_networkAlive;
            };
        // The login callback only counts, so m_logins is the number of times the hub itself asked
        // for a new login, not the logins the test drives.
        m_core = std::make_unique<RecordingCore>(
            m_session.engine, m_session.settings, *m_executor, [this] { ++m_logins; },
            std::move(networkAlive));
        m_core->SetExitHandler([this] { ++m_exits; });
        ASSERT_TRUE(m_core->Create());
        // FirstLogin is reached through the class and is assignable, so its value is shared rather
        // than per core; it is set back to true after each Create so every test starts as a first
        // login.
        ControlCore::FirstLogin() = true;
    }

    // The engine's reports are out; the loop has run what they posted.
    void Settle()
    {
        // Flushed twice, then the loop's pending work is run on this thread, so a report the
        // engine posted reaches the hub before the test checks it.
        m_session.engine.Flush();
        m_session.engine.Flush();
        test::RunPending(*m_executor);
    }

    void LogIn()
    {
        // Every address is loopback and the ports are the peer's, so the login goes to the test's
        // own peer.
        LoginRequest request;
        request.userName = "alice.ddns";
        const std::string self = "127.0.0.1";
        m_session.engine.StartLogin(
            {request, self, self, self, self, m_session.peer.MainPort(), m_session.peer.AssPort()});
        m_session.engine.Flush();
        // The peer must handle at least one event within the 5000 wait, or the login never reached
        // it and the test stops here.
        ASSERT_GT(m_session.peer.Poll(5000), 0);
        Settle();
    }

    SessionState EngineState()
    {
        // Read from the engine, not the hub, so a test can tell the engine's state apart from what
        // the hub shows.
        SessionStatus status;
        m_session.engine.QueryStatus(status);
        return status.state;
    }

    // What the hub hands its notice sink, one line each.
    std::vector<std::string> Shown()
    {
        // Swapping empties the store, so each call returns only the lines shown since the previous
        // call, and an empty result means nothing new.
        std::vector<std::string> lines;
        lines.swap(m_shown);
        return lines;
    }

    void ListenForNotices()
    {
        m_core->SetNoticeSink([this](const SessionNotices::Notice& n) {
            // Indexed by the kind's integer value, so this order must follow the notice kinds'
            // declared order.
            static const char* const names[] = {"recovered", "egress", "refused", "lost", "update"};
            std::string line = names[static_cast<int>(n.kind)];
            // previous comes before detail, so an address change reads "egress old new"; an empty
            // part adds nothing.
            for (const std::string* part : {&n.previous, &n.detail})
                if (!part->empty())
                    line += " " + *part;
            // A count of 1 adds nothing; three refusals within one minute show the first alone,
            // then the last with " x2" for the two held back.
            if (n.count != 1)
                line += " x" + std::to_string(n.count);
            m_shown.push_back(line);
        });
    }

    void Answer(ProtocolPeer::LoginMode mode, const std::string& egress,
                const std::string& version = {})
    {
        ProtocolPeer::Reply reply;
        reply.server1 = "127.0.0.1";
        reply.server2 = "127.0.0.9";
        reply.egress = egress;
        reply.version = version;
        // A download address is sent only with a version, and a version in an accepted answer is
        // what yields the "update" line.
        reply.downloadUrl = version.empty() ? "" : "http://www.varnek.example/qel.exe";
        m_session.peer.SetReply(reply);
        m_session.peer.SetLoginMode(mode);
    }

    // Settings are written to this file in the session's directory; tests search it for whole
    // lines such as "\nNOTIFY=0\n".
    std::string StoredFile() { return test::ReadFile(m_session.dir.File("qelclient.dat")); }

    test::SessionFixture m_session;
    ManualClock m_clock;
    std::unique_ptr<Executor> m_executor;
    std::unique_ptr<RecordingCore> m_core;
    int m_logins = 0;
    int m_exits = 0;
    int m_networkChecks = 0;
    bool m_networkAlive = true;
    std::vector<std::string> m_shown;
};

class ControlCoreTest : public ControlCoreFixture,
                        public ::testing::TestWithParam<test::ExecutorKind>
{
protected:
    void SetUp() override { Start(GetParam()); }
};

TEST_P(ControlCoreTest, LoginSuccessStoresTheServersAndOpensNothingHeadless)
{
    // With no domains stored, a login success makes the hub ask for the main panel.
    m_session.settings.SetDomains({});
    LogIn();
    EXPECT_TRUE(m_core->IsOnline());
    EXPECT_TRUE(m_core->NetworkWatchRunning());
    EXPECT_FALSE(ControlCore::FirstLogin());
    EXPECT_NE(StoredFile().find("\nSERVER1=127.0.0.1\nSERVER2=127.0.0.9\n"), std::string::npos);
    // No domain stored: the main panel is asked for from the loop, and headless that is all.
    EXPECT_EQ(m_core->commands, std::vector<int>{Command::OpenMainPanel});
    EXPECT_TRUE(m_core->onLoopThread);
    EXPECT_EQ(m_logins, 0);
    EXPECT_EQ(m_exits, 0);
    EXPECT_EQ(EngineState(), SessionState::Online);
}

TEST_P(ControlCoreTest, SessionResetShowsOfflineAndLogOutStopsTheWatch)
{
    LogIn();
    // A logout raised from the engine's side counts as a session reset: the hub goes offline but
    // keeps watching.
    m_session.engine.PostLogout();
    Settle();
    EXPECT_FALSE(m_core->IsOnline());
    EXPECT_TRUE(m_core->NetworkWatchRunning()) << "only Log out stops the watch";
    LogIn();
    m_core->OnCommand(Command::LogOut);
    Settle();
    EXPECT_FALSE(m_core->IsOnline());
    EXPECT_FALSE(m_core->NetworkWatchRunning());
    EXPECT_EQ(m_core->onlineChanges, std::vector<bool>({true, false, true, false}));
    EXPECT_TRUE(m_core->onLoopThread);
}

TEST_P(ControlCoreTest, ReportsPostedBeforeTheHubGoesAreDropped)
{
    // The success is made to wait in the loop: after the extra flushes the engine is Online, but
    // nothing has run on the loop yet.
    m_session.engine.StartLogin({LoginRequest{}, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                 m_session.peer.MainPort(), m_session.peer.AssPort()});
    m_session.engine.Flush();
    ASSERT_GT(m_session.peer.Poll(5000), 0);
    m_session.engine.Flush();
    m_session.engine.Flush();
    ASSERT_EQ(EngineState(), SessionState::Online);
    // Destroying the hub first means the waiting work, once run, must not store the servers.
    m_core.reset(); // its login success waits in the loop
    test::RunPending(*m_executor);
    EXPECT_EQ(StoredFile().find("SERVER2=127.0.0.9"), std::string::npos);
}

TEST_P(ControlCoreTest, ExitCommandEndsTheClientThroughItsHandler)
{
    m_core->OnCommand(Command::Exit);
    EXPECT_EQ(m_exits, 1);
    m_core->SetExitHandler({});
    // With an empty handler Exit is ignored, so the count stays at 1.
    m_core->OnCommand(Command::Exit); // nobody to tell: nothing happens
    EXPECT_EQ(m_exits, 1);
}

TEST_P(ControlCoreTest, SettingsCommandsNeedNoWindow)
{
    // One AutoLogin toggle flips both AUTO_LOGIN and SAVE_PASSWORD together and writes the file at
    // once.
    m_core->OnCommand(Command::AutoLogin);
    EXPECT_NE(StoredFile().find("\nAUTO_LOGIN=1\n"), std::string::npos);
    EXPECT_NE(StoredFile().find("\nSAVE_PASSWORD=1\n"), std::string::npos);
    m_core->OnCommand(Command::AutoLogin);
    EXPECT_NE(StoredFile().find("\nAUTO_LOGIN=0\n"), std::string::npos);
    EXPECT_NE(StoredFile().find("\nSAVE_PASSWORD=0\n"), std::string::npos);
    // Window commands do nothing here.
    for (int id : {Command::LogIn, Command::Lock, Command::About, Command::Ping})
        m_core->OnCommand(id);
    EXPECT_EQ(m_exits, 0);
    EXPECT_EQ(m_logins, 0);
}

TEST_P(ControlCoreTest, SessionReportsBecomeDesktopNoticesWhenSomeoneListens)
{
    ListenForNotices();
    // The refusal text is shown as received, markup included.
    m_session.peer.SetRefusal("密码错误 <b>x</b>", 3);
    Answer(ProtocolPeer::LoginMode::Refuse, "");
    LogIn();
    EXPECT_EQ(Shown(), std::vector<std::string>{"refused 密码错误 <b>x</b>"});

    Answer(ProtocolPeer::LoginMode::Accept, "203.0.113.7", "3.10");
    LogIn();
    // The first success after a refusal reports recovery, and the version in the answer adds an
    // update line.
    EXPECT_EQ(Shown(), std::vector<std::string>({"recovered", "update 3.10"}));

    // A minute on, the server asks for a new login and sees another address.
    m_session.clock.Advance(SessionNotices::kCoalesceMs);
    Answer(ProtocolPeer::LoginMode::Accept, "198.51.100.4", "3.10");
    m_session.peer.SendRelogin();
    Settle();
    // The loss is shown as soon as the relogin request is handled, before the new login is
    // answered.
    EXPECT_EQ(Shown(), std::vector<std::string>{"lost"});
    ASSERT_GT(m_session.peer.Poll(5000), 0);
    Settle();
    EXPECT_EQ(EngineState(), SessionState::Online);
    // The new egress differs from the one stored at the previous login, so both addresses appear.
    EXPECT_EQ(Shown(), std::vector<std::string>({"recovered", "egress 203.0.113.7 198.51.100.4"}));

    // Ends the user asks for are no news.
    m_session.clock.Advance(SessionNotices::kCoalesceMs);
    m_core->OnCommand(Command::LogOut);
    Settle();
    LogIn();
    // A Log out and the login that follows produce no lines at all.
    EXPECT_EQ(Shown(), std::vector<std::string>{});
    EXPECT_TRUE(m_core->onLoopThread);
}

TEST_P(ControlCoreTest, TheDesktopNoticesSwitchSilencesThem)
{
    ListenForNotices();
    // The toggle is written to the file at once, before any login happens.
    m_core->OnCommand(Command::DesktopNotices);
    EXPECT_NE(StoredFile().find("\nNOTIFY=0\n"), std::string::npos);
    Answer(ProtocolPeer::LoginMode::Refuse, "");
    LogIn();
    EXPECT_EQ(Shown(), std::vector<std::string>{});

    m_core->OnCommand(Command::DesktopNotices);
    EXPECT_NE(StoredFile().find("\nNOTIFY=1\n"), std::string::npos);
    // The clock moves a full window before the next refusal, which then shows with the peer's
    // default refusal text, since no SetRefusal was made in this test.
    m_session.clock.Advance(SessionNotices::kCoalesceMs);
    LogIn();
    EXPECT_EQ(Shown(), std::vector<std::string>{"refused 登录失败"});
}

// Every test above runs once per executor kind, named by the kind's name.
INSTANTIATE_TEST_SUITE_P(Executors, ControlCoreTest, ::testing::ValuesIn(test::ExecutorKinds()),
                         [](const auto& info) { return info.param.name; });

// The watch's ticks on the settable clock of the loop without Qt.
class ControlCoreWatchTest : public ControlCoreFixture, public ::testing::Test
{
protected:
    void SetUp() override { Start(test::ExecutorKinds().front()); }

    // Moves the executor's clock, then runs whatever came due, timers included.
    void Advance(std::uint32_t ms)
    {
        m_clock.Advance(ms);
        test::RunPending(*m_executor);
    }
};

TEST_F(ControlCoreWatchTest, NetworkWatchTicksEveryTwoSecondsAndLogsInWhenTheNetworkReturns)
{
    // Before any login the watch is not running, so ten seconds bring no check.
    Advance(10000);
    EXPECT_EQ(m_networkChecks, 0) << "idle until the first login";
    LogIn();
    Advance(1999);
    EXPECT_EQ(m_networkChecks, 0);
    // The first tick lands at exactly 2000 after the login: 1999 brings none, one more brings the
    // first.
    Advance(1);
    EXPECT_EQ(m_networkChecks, 1); // the first answer is only remembered
    m_networkAlive = false;
    // At 4000 the second check sees the network down, and the hub logs out.
    Advance(2000);
    EXPECT_EQ(m_networkChecks, 2);
    Settle();
    EXPECT_EQ(EngineState(), SessionState::Stopped) << "a lost network logs out";
    // At 6000 the third check still sees it down, so there is no login yet; at 8000 the fourth
    // sees it back and asks for one login.
    Advance(2000);
    EXPECT_EQ(m_logins, 0);
    m_networkAlive = true;
    Advance(2000);
    EXPECT_EQ(m_networkChecks, 4);
    EXPECT_EQ(m_logins, 1) << "the network is back: log in again";

    m_core->OnCommand(Command::LogOut);
    Advance(10000);
    EXPECT_EQ(m_networkChecks, 4) << "Log out stops the watch";
}

TEST_F(ControlCoreWatchTest, RepeatsWithinAMinuteArriveAsOneWhenTheMinuteIsOver)
{
    ListenForNotices();
    Answer(ProtocolPeer::LoginMode::Refuse, "");
    for (const char* text : {"第一次", "第二次", "第三次"}) {
        // Each refusal gets its own text; only the first is shown at once, and the later ones are
        // held.
        m_session.peer.SetRefusal(text, 3);
        LogIn();
    }
    EXPECT_EQ(Shown(), std::vector<std::string>{"refused 第一次"});
    m_session.clock.Advance(SessionNotices::kCoalesceMs - 1);
    // Both clocks move in step; one short of the minute, nothing held is released.
    Advance(SessionNotices::kCoalesceMs - 1);
    EXPECT_EQ(Shown(), std::vector<std::string>{});
    m_session.clock.Advance(1);
    Advance(1);
    // At the full minute the held repeats come out as one line with the latest text and the count
    // of the two held.
    EXPECT_EQ(Shown(), std::vector<std::string>{"refused 第三次 x2"});
    m_session.clock.Advance(SessionNotices::kCoalesceMs);
    Advance(SessionNotices::kCoalesceMs);
    EXPECT_EQ(Shown(), std::vector<std::string>{}) << "nothing more was held";
}

// The machine's own network, in a namespace of the test's own with one veth link: the
// kernel's reports drive the watch, and the clock never moves.
class ControlCoreOwnNetworkTest : public ControlCoreFixture,
                                  public ::testing::TestWithParam<test::ExecutorKind>
{
protected:
    void SetUp() override
    {
        // A network namespace and veth links need root, so without it the test is skipped instead
        // of failing.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace of its own; runs in CI";
        // The engine's thread starts in Start, so it lives in the namespace too.
        ASSERT_TRUE(m_net.Enter());
        // A veth pair with an address on qelw0 and both ends up is enough for the machine to count
        // as on a network.
        for (const char* command :
             {"ip link add qelw0 type veth peer name qelw1", "ip addr add 192.0.2.7/24 dev qelw0",
              "ip link set qelw1 up", "ip link set qelw0 up"})
            ASSERT_EQ(std::system(command), 0) << command;
        // The link counts as running only once the kernel has caught up with its carrier,
        // which can lag on a busy machine: a watch started before would see it come up.
        for (int i = 0; i < 500 && !IsNetworkAlive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(IsNetworkAlive());
        // With ownNetwork set, no callback is passed, so the hub watches the namespace's real
        // links.
        Start(GetParam(), true);
    }

    // Runs the loop until the condition holds, at the kernel's pace.
    template <typename Condition> bool RunUntil(Condition condition, int rounds = 1000)
    {
        // Each round sleeps 10 ms, then settles; the default 1000 rounds allow about ten seconds.
        for (int i = 0; i < rounds && !condition(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Settle();
        }
        // The condition is checked once more after the last round, so the caller gets the final
        // answer.
        return condition();
    }

    test::LoopbackNamespace m_net;
};

TEST_P(ControlCoreOwnNetworkTest, LinkDownLogsOutAndLinkUpLogsInAgain)
{
    LogIn();
    ASSERT_EQ(EngineState(), SessionState::Online);
    ASSERT_TRUE(m_core->NetworkWatchRunning());

    ASSERT_EQ(std::system("ip link set qelw0 down"), 0);
    EXPECT_TRUE(RunUntil([this] { return EngineState() == SessionState::Stopped; }))
        << "a lost network logs out";
    EXPECT_EQ(m_logins, 0);
    ASSERT_EQ(std::system("ip link set qelw0 up"), 0);
    EXPECT_TRUE(RunUntil([this] { return m_logins == 1; })) << "the network is back: log in again";

    // A change that leaves the network up, such as a second address, asks for nothing.
    ASSERT_EQ(std::system("ip addr add 192.0.2.8/24 dev qelw0"), 0);
    // An always-false condition just waits 30 rounds, about 300 ms, giving the kernel's reports
    // time to arrive.
    RunUntil([] { return false; }, 30);
    EXPECT_EQ(m_logins, 1);

    m_core->OnCommand(Command::LogOut);
    Settle();
    EXPECT_FALSE(m_core->NetworkWatchRunning());
    // After Log out, taking the link down and up again must not bring a login, so the count stays
    // at 1.
    ASSERT_EQ(std::system("ip link set qelw0 down"), 0);
    ASSERT_EQ(std::system("ip link set qelw0 up"), 0);
    RunUntil([] { return false; }, 30);
    EXPECT_EQ(m_logins, 1) << "Log out stops the watch";
    EXPECT_EQ(m_clock.NowMs(), 0u) << "no timer was needed";
}

// The kernel-driven watch is also run once under each executor kind.
INSTANTIATE_TEST_SUITE_P(Executors, ControlCoreOwnNetworkTest,
                         ::testing::ValuesIn(test::ExecutorKinds()),
                         [](const auto& info) { return info.param.name; });

} // namespace
