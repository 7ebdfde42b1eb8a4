// The real engine on a moved clock, talking through a relay that loses, duplicates,
// reorders, delays and damages datagrams, to the protocol peer and to an in-process qeld.
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "ddns/SessionObserver.h"
#include "server/MemoryStore.h"
#include "server/QeldServer.h"
#include "tests/support/FaultRelay.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <sodium.h>

namespace {

using test::FaultRelay;

constexpr int kSpan = 10000;

// QEL_FAULT_SEED replays another run.
std::uint32_t Seed()
{
    const char* seed = std::getenv("QEL_FAULT_SEED");
    return seed ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261213u;
}

class Recorder : public SessionObserver
{
public:
    void OnLoginFailed(const std::string&) override { Add(&m_failed); }
    void OnLoginSucceeded(const LoginReply&) override { Add(&m_succeeded); }
    void OnSessionReset() override { Add(&m_resets); }
    void OnLoginStarted(int) override {}

    int Succeeded() const { return Get(m_succeeded); }
    int Resets() const { return Get(m_resets); }
    int Failed() const { return Get(m_failed); }

private:
    void Add(int* counter)
    {
        std::lock_guard guard(m_lock);
        ++*counter;
    }
    int Get(const int& counter) const
    {
        std::lock_guard guard(m_lock);
        return counter;
    }
    mutable std::mutex m_lock;
    int m_succeeded = 0, m_resets = 0, m_failed = 0;
};

enum class Server
{
    Peer,
    Qeld
};

class SessionUnderFaults : public ::testing::TestWithParam<Server>
{
public:
    void SetUp() override
    {
        if (GetParam() == Server::Peer) {
            ASSERT_TRUE(m_peer.Open("127.0.0.1"));
            ProtocolPeer::Reply reply;
            reply.reportSpan = kSpan;
            reply.server1 = reply.server2 = "127.0.0.1";
            m_peer.SetReply(reply);
            ASSERT_TRUE(m_relay.Open("127.0.0.1", m_peer.MainPort(), m_peer.AssPort()));
        } else {
            std::string error;
            ASSERT_TRUE(m_store.AddAccount("alice", "s3cret", error)) << error;
            QeldServer::Config config;
            config.listen = "127.0.0.1";
            config.mainPort = config.secondPort = 0;
            config.reportSpanMs = kSpan;
            config.server1 = config.server2 = "127.0.0.1";
            m_qeld = std::make_unique<QeldServer>(m_store, m_clock, config);
            ASSERT_TRUE(m_qeld->Open(error)) << error;
            ASSERT_TRUE(m_relay.Open("127.0.0.1", m_qeld->MainPort(), m_qeld->SecondPort()));
        }
        m_engine.AddObserver(&m_observer);
        ASSERT_TRUE(m_engine.Start());
    }
    void TearDown() override
    {
        m_engine.Stop();
        if (HasFailure() || getenv("FAULT_SUMMARY"))
            std::cerr << "seed " << Seed() << "\n"
                      << m_relay.Summary() << "resets " << m_observer.Resets() << ", logins "
                      << m_observer.Succeeded() << ", log lines " << LogLines() << "\n";
        if (getenv("FAULT_LOG"))
            std::cerr << test::ReadFile(m_dir.File("qelclient.log"));
    }

    void StartLogin()
    {
        LoginRequest request;
        request.userName = "alice";
        request.password = "s3cret";
        const std::string& relay = m_relay.Address();
        m_engine.StartLogin(
            {request, relay, relay, relay, relay, m_relay.MainPort(), m_relay.SecondPort()});
    }

    int PollServer() { return GetParam() == Server::Peer ? m_peer.Poll(0) : m_qeld->Poll(2); }

    // Lets datagrams go round until nothing moves: the engine, the relay (real-time delays
    // included) and the server. The engine reads one datagram per pass, hence the rounds.
    void Flow()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int quiet = 0; quiet < 3;) {
            m_engine.Flush();
            int moved = m_relay.Pump(m_relay.Pending() ? 5 : 0);
            moved += PollServer();
            moved += m_relay.Pump(0);
            quiet = moved == 0 && !m_relay.Pending() ? quiet + 1 : 0;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the datagrams never settled";
        }
    }

    SessionStatus Status()
    {
        SessionStatus status;
        m_engine.QueryStatus(status);
        return status;
    }

    // The sessions qeld holds for the client's account.
    std::vector<std::string> LiveKeys()
    {
        std::vector<std::string> keys;
        if (m_qeld)
            for (const auto& session : m_store.Sessions())
                if (session.account == "alice")
                    keys.push_back(session.key);
        return keys;
    }

    // Moves the clock in one-second steps, letting everything settle after each, and checks
    // after each that qeld never holds two sessions for the one client.
    void Run(std::uint32_t ms)
    {
        for (std::uint32_t t = 0; t < ms && !HasFatalFailure(); t += 1000) {
            m_clock.Advance(1000);
            Flow();
            const auto keys = LiveKeys();
            ASSERT_LE(keys.size(), 1u) << "two live sessions at " << t << " ms";
        }
    }

    // With the faults gone, the session is (back) online within a few minutes of session
    // time, and qeld's one session is the one the client holds.
    void ExpectComesBack()
    {
        m_relay.SetFaults({});
        for (int s = 0; s < 300 && Status().state != SessionState::Online; ++s)
            Run(1000);
        Run(2 * kSpan); // a late relogin request has its say
        ASSERT_EQ(Status().state, SessionState::Online);
        if (m_qeld) {
            EXPECT_EQ(LiveKeys(), std::vector<std::string>{m_engine.LastReply().key});
        }
    }

    int LogLines() { return test::CountOf(test::ReadFile(m_dir.File("qelclient.log")), "\n"); }
    int LogCount(const std::string& text)
    {
        return test::CountOf(test::ReadFile(m_dir.File("qelclient.log")), text);
    }

    test::TempDir m_dir;
    ClientSettings m_settings{m_dir.File("qelclient.dat")};
    Logger m_log{m_dir.File("qelclient.log")};
    ManualClock m_clock{0xFFF00000u}; // the wrap comes during the run, and must not matter
    DynamicDns m_engine{m_settings, m_log, m_clock};
    Recorder m_observer;
    FaultRelay m_relay{Seed()};
    ProtocolPeer m_peer;
    MemoryStore m_store{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    std::unique_ptr<QeldServer> m_qeld;
};

TEST_P(SessionUnderFaults, ThirtyPercentLossForTenMinutes)
{
    StartLogin();
    Flow();
    ASSERT_EQ(Status().state, SessionState::Online);

    FaultRelay::Faults loss;
    loss.loss = 0.3;
    m_relay.SetFaults(loss);
    Run(600000);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(m_relay.Count(FaultRelay::kToServer, FaultRelay::kLost), 0u);
    EXPECT_GT(m_relay.Count(FaultRelay::kToClient, FaultRelay::kLost), 0u);

    // Each give-up has its reason in the log: the silence, or the server's relogin request
    // (qeld asks a heartbeat whose session it has ended for silence).
    EXPECT_EQ(m_observer.Resets(), LogCount(":INFO:没有收到服务器的心跳应答\n") +
                                       LogCount(":INFO:收到服务器的重登陆请求\n"));
    EXPECT_EQ(m_observer.Failed(), 0);
    ExpectComesBack();

    // The log tells the course of the session, not every datagram: at most a line per
    // datagram the client sent or got, and a few per login.
    const auto sent = m_relay.Count(FaultRelay::kToServer, FaultRelay::kReceived);
    const auto got = m_relay.Count(FaultRelay::kToClient, FaultRelay::kForwarded);
    EXPECT_LE(LogLines(), static_cast<int>(sent + got) + 8 * (m_observer.Succeeded() + 1));
    EXPECT_LT(m_engine.ForeignDatagrams(), 1u);
}

// Login replies and acknowledgements come twice, late and out of order, and requests reach
// the server twice: the client must end up holding the session the server holds, and the
// server must never hold two for it.
TEST_P(SessionUnderFaults, DuplicatedAndReorderedRepliesLeaveOneSession)
{
    FaultRelay::Faults toServer;
    toServer.duplicate = 0.3;
    toServer.reorder = 0.3;
    FaultRelay::Faults toClient;
    toClient.loss = 0.3;
    toClient.duplicate = 0.5;
    toClient.reorder = 0.5;
    toClient.delay = 0.3;
    toClient.delayMs = 5;
    toClient.jitterMs = 30;
    m_relay.SetFaults(FaultRelay::kToServer, toServer);
    m_relay.SetFaults(FaultRelay::kToClient, toClient);

    for (int round = 0; round < 8 && !HasFatalFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StartLogin();
        for (int s = 0; s < 120 && Status().state != SessionState::Online; ++s)
            Run(1000);
        ASSERT_EQ(Status().state, SessionState::Online);
        // Heartbeats all reach the server: while online, the client's key is the live one.
        for (int beat = 0; beat < 3; ++beat) {
            Run(kSpan);
            if (m_qeld && Status().state == SessionState::Online) {
                EXPECT_EQ(LiveKeys(), std::vector<std::string>{m_engine.LastReply().key});
            }
        }
    }
    EXPECT_GT(m_relay.Count(FaultRelay::kToClient, FaultRelay::kDuplicated), 0u);
    EXPECT_GT(m_relay.Count(FaultRelay::kToClient, FaultRelay::kReordered), 0u);
    if (m_qeld) {
        EXPECT_EQ(m_observer.Resets(), 8 - 1) << "only the logouts between the rounds";
    }
    ExpectComesBack();
}

// Damaged datagrams, both ways: nothing crashes, nothing is taken that breaks the session
// for good, and it is whole again once the damage stops.
TEST_P(SessionUnderFaults, CorruptedAndTruncatedDatagramsAreIgnored)
{
    StartLogin();
    Flow();
    ASSERT_EQ(Status().state, SessionState::Online);

    FaultRelay::Faults damage;
    damage.truncate = 0.25;
    damage.flip = 0.25;
    m_relay.SetFaults(damage);
    Run(300000);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(m_relay.Count(FaultRelay::kToClient, FaultRelay::kTruncated), 0u);
    EXPECT_GT(m_relay.Count(FaultRelay::kToClient, FaultRelay::kFlipped), 0u);
    ExpectComesBack();
}

// A stranger forges acknowledgements, relogin requests and login replies at the client's
// port, while the server's own datagrams are lost, doubled and reordered: none of the
// stranger's may steer the session, and the log gets a line a minute about them.
TEST_P(SessionUnderFaults, StrangersCannotSteerTheSessionUnderFaults)
{
    FaultRelay::Faults faults;
    faults.loss = 0.1;
    faults.duplicate = 0.3;
    faults.reorder = 0.3;
    m_relay.SetFaults(faults);
    StartLogin();
    for (int s = 0; s < 60 && Status().state != SessionState::Online; ++s)
        Run(1000);
    ASSERT_EQ(Status().state, SessionState::Online);
    const auto client = m_relay.ClientPort();
    ASSERT_TRUE(client);

    ProtocolPeer stranger;
    ASSERT_TRUE(stranger.Open("127.0.0.9"));
    ProtocolPeer::Reply toItself;
    toItself.server1 = toItself.server2 = "127.0.0.9";
    stranger.SetReply(toItself);
    int forged = 0;
    for (int s = 0; s < 300 && !HasFatalFailure(); ++s) {
        stranger.SendRawTo("\x01"
                           "C=6\x01",
                           "127.0.0.1", *client);
        stranger.SendRawTo("\x01"
                           "C=4\x01",
                           "127.0.0.1", *client);
        stranger.SendLoginReplyTo("127.0.0.1", *client);
        forged += 3;
        Run(1000);
    }
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(m_engine.ForeignDatagrams(), static_cast<std::uint64_t>(forged));
    EXPECT_EQ(stranger.Poll(), 0) << "no login request ever reaches the stranger";
    // Resets only for the engine's own reasons, never for the stranger's relogin requests.
    EXPECT_EQ(m_observer.Resets(), LogCount(":INFO:没有收到服务器的心跳应答\n") +
                                       LogCount(":INFO:收到服务器的重登陆请求\n"));
    const int strangerLines =
        LogCount("收到非当前服务器的数据包，丢弃") + LogCount("收到上一个服务器的应答包，丢弃");
    EXPECT_GE(strangerLines, 1);
    EXPECT_LE(strangerLines, 300 / 60 + 1) << "one line a minute";
    ExpectComesBack();
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionUnderFaults, ::testing::Values(Server::Peer, Server::Qeld),
                         [](const auto& info) {
                             return info.param == Server::Peer ? std::string("Peer")
                                                               : std::string("Qeld");
                         });

} // namespace
