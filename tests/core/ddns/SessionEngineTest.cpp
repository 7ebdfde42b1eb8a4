// The session engine against the protocol peer on loopback, with a clock the tests move:
// minutes and hours of session time pass in milliseconds.
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "ddns/ForeignDatagramLog.h"
#include "ddns/HeartbeatState.h"
#include "ddns/SessionObserver.h"
#include "platform/Clock.h"
#include "tests/support/FakePortMapper.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SessionStatePrinter.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// Turns each notification into a string ("failed:text", "succeeded:key", "reset",
// "started:result"), so a test can compare the whole sequence as a vector. A mutex guards the list
// because the engine thread adds while the test thread reads.
class Recorder : public SessionObserver
{
public:
    void OnLoginFailed(const std::string& message) override { Add("failed:" + message); }
    void OnLoginSucceeded(const LoginReply& reply) override { Add("succeeded:" + reply.key); }
    void OnSessionReset() override { Add("reset"); }
    void OnLoginStarted(int result) override { Add("started:" + std::to_string(result)); }

    // Returns a copy taken under the lock, so the caller compares without holding it.
    std::vector<std::string> Events() const
    {
        std::lock_guard guard(m_lock);
        return m_events;
    }
    void Clear()
    {
        std::lock_guard guard(m_lock);
        m_events.clear();
    }

private:
    void Add(std::string event)
    {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(event));
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

using Events = std::vector<std::string>;

// An observer that holds the engine thread in OnLoginStarted until released, as a router
// exchange holds it for seconds.
struct Blocker : Recorder
{
    std::mutex mutex;
    std::condition_variable cv;
    // `entered` is set by the engine thread inside the callback and `released` by the test. Both
    // are read only under `mutex`, with `cv` as the wait for either.
    bool entered = false, released = false;
    // Records nothing: it replaces Recorder's version, signals that the engine thread is inside,
    // then keeps that thread here until Release.
    void OnLoginStarted(int) override
    {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
    }
    void WaitEntered()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    // Sets the flag under the lock, so the waiting callback cannot miss it, and notifies after the
    // lock is dropped.
    void Release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

class SessionTest : public ::testing::Test
{
public: // the scenario table drives the fixture from lambdas
    void SetUp() override
    {
        ASSERT_TRUE(m_peers[0].Open("127.0.0.1"));
        // Only the first server answers unless a test says otherwise.
        for (int i = 1; i < 4; ++i) {
            // Peer i binds 127.0.0.(i+1) on peer 0's main and secondary ports.
            ASSERT_TRUE(m_peers[i].Open("127.0.0." + std::to_string(i + 1), m_peers[0].MainPort(),
                                        m_peers[0].AssPort()));
            m_peers[i].SetLoginMode(ProtocolPeer::LoginMode::Silent);
        }
        // Registered before Start, so the first notification is not missed.
        m_engine.AddObserver(&m_observer);
        ASSERT_TRUE(m_engine.Start());
    }
    // Stopping the engine thread here matters because m_peers and m_observer are declared after
    // m_engine and so are destroyed before it.
    void TearDown() override { m_engine.Stop(); }

    // The default servers map to peers 0 to 3 in order. "old-key" is the client key the login
    // request must carry.
    void StartLogin(std::vector<std::string> servers = {"127.0.0.1", "127.0.0.2", "127.0.0.3",
                                                        "127.0.0.4"})
    {
        LoginRequest request;
        request.userName = "alice.ddns";
        request.password = "s3cret!";
        request.clientKey = "old-key";
        request.domains = {{"alpha.example.net", ""}};
        m_engine.StartLogin({request, servers[0], servers[1], servers[2], servers[3],
                             m_peers[0].MainPort(), m_peers[0].AssPort()});
        // Settling here makes the first login request be sent before the caller goes on.
        Settle();
    }

    // Two round trips through the engine thread: whatever reached its socket before the
    // first has been handled after the second.
    SessionStatus Settle()
    {
        m_engine.Flush();
        m_engine.Flush();
        SessionStatus status;
        m_engine.QueryStatus(status);
        return status;
    }

    // Lets the peers answer what they got, and the engine take the answers.
    void Exchange()
    {
        // Each peer polls once to answer what it has received; the settle then lets the engine
        // take those answers.
        for (auto& peer : m_peers)
            peer.Poll();
        Settle();
    }

    // What a peer has received of one command (0: heartbeats), after taking in what waits.
    size_t Count(int peer, int command)
    {
        // Polls first, so datagrams still waiting on the peer's socket are counted too.
        m_peers[peer].Poll();
        return m_peers[peer].Of(command).size();
    }

    void Step(std::uint32_t ms)
    {
        // The engine acts on the new time in the first settle, and the peers' answers are taken in
        // the exchange after it.
        m_clock.Advance(ms);
        Settle();
        Exchange();
    }

    int LogCount(const std::string& text)
    {
        return test::CountOf(test::ReadFile(m_dir.File("qelclient.log")), text);
    }

    ProtocolPeer::Reply ReplyWith(int span, int hours)
    {
        ProtocolPeer::Reply reply;
        reply.key = "k-123";
        reply.reportSpan = span;
        reply.reloginHours = hours;
        reply.server1 = "127.0.0.2";
        reply.server2 = "127.0.0.3";
        reply.domains = {{"alpha.example.net", 2, "", "2030-01-01", true}};
        return reply;
    }

    void LogIn(int span = 60000, int hours = 24)
    {
        m_peers[0].SetReply(ReplyWith(span, hours));
        StartLogin();
        Exchange();
        // A login that did not come online stops the calling test here.
        ASSERT_EQ(Settle().state, SessionState::Online);
    }

    test::TempDir m_dir;
    ClientSettings m_settings{m_dir.File("qelclient.dat")};
    Logger m_log{m_dir.File("qelclient.log")};
    // 0xFFFF0000 is 65536 ms before the wrap: with a 60000 ms span the first tick falls before
    // zero and the second after it.
    ManualClock m_clock{0xFFFF0000u}; // close to the wrap, which must not matter
    // Built from the three members above it, which are declared, and so initialised, before it.
    DynamicDns m_engine{m_settings, m_log, m_clock};
    ProtocolPeer m_peers[4];
    Recorder m_observer;
};

// The ages --status shows, across the clock's wrap.
TEST_F(SessionTest, StatusTellsTheSessionAndHeartbeatAges)
{
    LogIn(60000);
    SessionStatus status = Settle();
    EXPECT_EQ(status.server, "127.0.0.1");
    EXPECT_EQ(status.reportSpanMs, 60000u);
    // The ages are differences of 32-bit millisecond values, which stay right across the wrap the
    // second Step crosses.
    EXPECT_EQ(status.nowMs - status.onlineSinceMs, 0u);
    EXPECT_FALSE(status.mapping.mapped);

    Step(60000);
    status = Settle();
    EXPECT_EQ(status.nowMs - status.onlineSinceMs, 60000u);
    EXPECT_EQ(status.nowMs - status.lastAnswerMs, 0u) << "the heartbeat was answered";

    m_peers[0].SetAckHeartbeats(false);
    Step(60000);
    status = Settle();
    EXPECT_EQ(status.nowMs - status.onlineSinceMs, 120000u);
    // The tick's heartbeat went unanswered, so the last answer stays at the previous tick, 60000
    // ms back.
    EXPECT_EQ(status.nowMs - status.lastAnswerMs, 60000u);

    m_engine.Logout();
    status = Settle();
    EXPECT_EQ(status.state, SessionState::Stopped);
    EXPECT_EQ(status.server, "");
}

TEST_F(SessionTest, LoginRoundsTheFourServersAndSlowsDown)
{
    for (auto& peer : m_peers)
        peer.SetLoginMode(ProtocolPeer::LoginMode::Silent);
    const std::uint32_t start = m_clock.NowMs();
    StartLogin();
    std::vector<std::pair<std::uint32_t, int>> sent; // (ms since start, server index)
    // 145 passes, one second apart, cover 0 to 144 s, polling each peer before each advance.
    for (int step = 0; step <= 36 + 72 + 36; ++step) {
        for (int i = 0; i < 4; ++i)
            for (int n = m_peers[i].Poll(); n > 0; --n)
                sent.emplace_back(m_clock.NowMs() - start, i);
        m_clock.Advance(1000);
        Settle();
    }
    // Request 27 falls at 144000 ms, which the last pass still sees.
    ASSERT_GE(sent.size(), 28u);
    for (size_t k = 0; k < 28; ++k) {
        // Requests 0 to 12 are 3 s apart, up to 36 s. Requests 13 to 24 are 6 s apart, up to 108
        // s, and later ones 12 s apart: request 13 is at 42000, request 25 at 120000.
        const std::uint32_t expected = k <= 12   ? 3000 * k
                                       : k <= 24 ? 36000 + 6000 * (k - 12)
                                                 : 108000 + 12000 * (k - 24);
        EXPECT_EQ(sent[k].first, expected) << "request " << k;
        // The servers are tried in turn, 0, 1, 2, 3, 0, and so on.
        EXPECT_EQ(sent[k].second, static_cast<int>(k % 4)) << "request " << k;
    }
    // Going on to another server is no new login, so only one start is reported.
    EXPECT_EQ(m_observer.Events(), Events{"started:0"});
    // Every request after the first follows one timeout warning.
    EXPECT_EQ(LogCount(":WARN:登录超时，选择另一台服务器重新登录\n"),
              static_cast<int>(sent.size()) - 1);
    EXPECT_EQ(LogCount(":INFO:向服务器:127.0.0.3发送登录包\n"),
              static_cast<int>((sent.size() + 1) / 4));
}

TEST_F(SessionTest, LoginRequestCarriesTheAccount)
{
    // Silent, so the single login request stays in the log to be read.
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Silent);
    StartLogin();
    m_peers[0].Poll();
    const auto received = m_peers[0].Of(CMD_LOGIN);
    ASSERT_EQ(received.size(), 1u);
    const KeyValueMap& fields = received[0].fields;
    const std::pair<const char*, const char*> expected[] = {
        {"UserName", "alice.ddns"},
        {"Password", "s3cret!"},
        {"OS", "WinNT"},
        {"BuildNO", "300"},
        {"K", "old-key"},
        {"MapPort", "0"},
        {"MapAddr", ""},
        {"Domain0", "alpha.example.net;"},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_NE(fields.Find(key), nullptr) << key;
        EXPECT_EQ(*fields.Find(key), value) << key;
    }
    // The login goes to the main port; heartbeats use the secondary one (see the heartbeat test).
    EXPECT_FALSE(received[0].onAssPort);
}

TEST_F(SessionTest, RefusalIsReportedAndDoublesTheInterval)
{
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Refuse);
    m_peers[0].SetRefusal("用户名或密码错误", 3);
    StartLogin();
    Exchange();
    EXPECT_EQ(m_observer.Events(), (Events{"started:0", "failed:用户名或密码错误"}));
    EXPECT_EQ(LogCount(":ERRR:登录失败，原因如下：\n"), 1);
    EXPECT_EQ(LogCount(":ERRR:用户名或密码错误\n"), 1);
    EXPECT_EQ(LogCount(":INFO:重新调整登陆间隔\n"), 1);

    // After a refusal the next server waits 6 s, not 3 s: nothing has gone at 5 s.
    Step(5000);
    EXPECT_EQ(Count(1, CMD_LOGIN), 0u);
    Step(1000);
    EXPECT_EQ(Count(1, CMD_LOGIN), 1u) << "next server after 6 s";
    // A refusal does not end the login; it goes on to the next server.
    EXPECT_EQ(Settle().state, SessionState::LoggingIn);
}

TEST_F(SessionTest, ErrorSevenRestartsAtOnceOnTheNamedServers)
{
    ProtocolPeer::Reply redirect;
    redirect.server1 = "127.0.0.3";
    redirect.server2 = "127.0.0.4";
    m_peers[0].SetReply(redirect);
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Redirect);
    StartLogin();
    Exchange();
    // The restart on the named servers is reported as a second login start.
    EXPECT_EQ(m_observer.Events(), (Events{"started:0", "started:0"}));
    EXPECT_EQ(Count(2, CMD_LOGIN), 1u) << "sent at once to the new server 1";
    EXPECT_EQ(LogCount(":INFO:使用服务器端返回的登录地址重新登录\n"), 1);
    // 3 s after the restart, with no answer, the engine goes on to the second named server, peer
    // 3.
    Step(3000);
    EXPECT_EQ(Count(3, CMD_LOGIN), 1u) << "then the new server 2";
}

TEST_F(SessionTest, OnlineSessionSendsHeartbeatsEverySpan)
{
    LogIn(60000, 24);
    EXPECT_EQ(m_observer.Events(), (Events{"started:0", "succeeded:k-123"}));
    SessionStatus status = Settle();
    EXPECT_EQ(status.egress, "127.0.0.1");
    ASSERT_EQ(status.domains.size(), 1u);
    EXPECT_EQ(status.domains[0].expiry, "2030-01-01");
    EXPECT_EQ(LogCount(":INFO:登录成功\n"), 1);
    EXPECT_EQ(LogCount(":INFO:出口IP是：127.0.0.1\n"), 1);
    EXPECT_EQ(LogCount(":INFO:进入心跳维持状态\n"), 1);

    // After 59 s the count equals the minute, the login's first heartbeat plus one per tick so
    // far; the next second brings the next tick. Five minutes give six heartbeats.
    for (int minute = 1; minute <= 5; ++minute) {
        Step(59000);
        EXPECT_EQ(Count(0, 0), static_cast<size_t>(minute));
        Step(1000);
    }
    const auto heartbeats = m_peers[0].Of(0);
    ASSERT_EQ(heartbeats.size(), 6u);
    for (const auto& heartbeat : heartbeats) {
        EXPECT_TRUE(heartbeat.onAssPort);
        // Each heartbeat carries the key from the login reply.
        EXPECT_EQ(heartbeat.bytes, "k-123");
    }
    EXPECT_EQ(LogCount(":INFO:收到服务器的心跳应答\n"), 6);
    EXPECT_EQ(Settle().state, SessionState::Online);
}

// Each cause ends the online session and starts a new login on the reply's server 1 (peer 1),
// without an offline notice. Silence ends it only at the sixth unanswered span, a relogin request
// ends it at once, and a one-hour relogin period ends it after 60 one-minute steps.
TEST_F(SessionTest, GiveUpEventsStartANewLoginOnTheReplyServers)
{
    struct Case
    {
        const char* name;
        std::function<void(SessionTest&)> cause;
        const char* logLine;
    };
    const Case cases[] = {
        {"silence",
         [](SessionTest& t) {
             t.m_peers[0].SetAckHeartbeats(false);
             for (int i = 0; i < 5; ++i)
                 t.Step(60000);
             EXPECT_EQ(t.Settle().state, SessionState::Online) << "300 s is not beyond the limit";
             t.Step(60000);
         },
         ":INFO:没有收到服务器的心跳应答\n"},
        {"relogin request",
         [](SessionTest& t) {
             t.m_peers[0].SendRelogin();
             t.Settle();
         },
         ":INFO:收到服务器的重登陆请求\n"},
        {"relogin period",
         [](SessionTest& t) {
             for (int i = 0; i < 60; ++i)
                 t.Step(60000);
         },
         ":INFO:重新登录计时器触发\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again each case, since the silence case turns acknowledgements off.
        m_peers[0].SetAckHeartbeats(true);
        LogIn(60000, 1);
        m_observer.Clear();
        c.cause(*this);
        // The new login's start is reported before the old session's reset.
        EXPECT_EQ(m_observer.Events(), (Events{"started:0", "reset"}));
        EXPECT_EQ(LogCount(c.logLine), 1);
        EXPECT_EQ(Settle().state, SessionState::LoggingIn);
        EXPECT_EQ(Count(1, CMD_LOGIN), 1u) << "the reply's server 1";
        EXPECT_EQ(Count(0, CMD_OFFLINE), 0u) << "a relogin is no logout";
        m_engine.Logout();
        m_observer.Clear();
        for (auto& peer : m_peers)
            peer.ClearLog();
    }
    // Counted over the whole test, across the three cases.
    EXPECT_EQ(LogCount(":INFO:进入登陆状态\n"), 3);
    EXPECT_EQ(LogCount(":INFO:重新登录服务器\n"), 2) << "not after a relogin request";
}

TEST_F(SessionTest, LogoutSendsOneOfflineNoticeOnlyWhenOnline)
{
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Silent);
    StartLogin();
    // A logout while still logging in sends no offline notice and reports no reset.
    m_engine.Logout();
    Exchange();
    EXPECT_EQ(Count(0, CMD_OFFLINE), 0u);
    EXPECT_EQ(m_observer.Events(), Events{"started:0"});

    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Accept);
    LogIn();
    m_observer.Clear();
    m_engine.Logout();
    // The second logout finds the session stopped and sends nothing more.
    m_engine.Logout();
    Exchange();
    const auto offline = m_peers[0].Of(CMD_OFFLINE);
    ASSERT_EQ(offline.size(), 1u);
    // The offline notice is command 5 with the session's key, sent on the main port.
    EXPECT_EQ(offline[0].bytes, "\x01"
                                "C=5\x01K=k-123\x01");
    EXPECT_FALSE(offline[0].onAssPort);
    EXPECT_EQ(m_observer.Events(), Events{"reset"});
    EXPECT_EQ(LogCount(":INFO:向服务器发送离线数据包\n"), 1);

    const SessionStatus status = Settle();
    EXPECT_EQ(status.state, SessionState::Stopped);
    EXPECT_EQ(status.userName, "alice.ddns");
    // The user name, egress and domains from the last session stay in the status after the logout.
    EXPECT_EQ(status.egress, "127.0.0.1") << "the last reply outlives the logout";
    EXPECT_EQ(status.domains.size(), 1u);
}

TEST_F(SessionTest, StartLoginWhileOnlineLogsOutFirst)
{
    LogIn();
    m_observer.Clear();
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Silent);
    StartLogin();
    Exchange();
    EXPECT_EQ(Count(0, CMD_OFFLINE), 1u);
    // The old session's offline notice and reset come before the new login starts.
    EXPECT_EQ(m_observer.Events(), (Events{"reset", "started:0"}));
}

TEST_F(SessionTest, LateReplyFromThePreviousServerIsDiscarded)
{
    for (auto& peer : m_peers)
        peer.SetLoginMode(ProtocolPeer::LoginMode::Silent);
    StartLogin();
    m_peers[0].Poll();
    // Three seconds without an answer moves the login on to server 2, so server 1 is now the
    // previous server.
    Step(3000); // now waiting for server 2
    const auto request = m_peers[0].Of(CMD_LOGIN).at(0);
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Accept);
    // Sent to the client's source address and port, taken from server 1's copy of the request.
    m_peers[0].SendLoginReplyTo(request.fromAddress, request.fromPort);
    Settle();
    EXPECT_EQ(LogCount(":WARN:收到上一个服务器的应答包，丢弃\n"), 1);
    EXPECT_EQ(Settle().state, SessionState::LoggingIn);
    EXPECT_EQ(m_observer.Events(), Events{"started:0"});
}

TEST_F(SessionTest, NamedServerIsCheckedByItsLookedUpAddress)
{
    // Each server is a name here; a reply is accepted when its source matches the looked-up
    // address.
    StartLogin({"localhost", "localhost", "localhost", "localhost"});
    Exchange();
    EXPECT_EQ(Settle().state, SessionState::Online);
}

TEST_F(SessionTest, JunkAndStrayMessagesChangeNothing)
{
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Silent);
    StartLogin();
    m_peers[0].Poll();
    // One at a time: the engine reads one datagram per pass.
    for (const char* junk : {"", "\x01", "C=2\x01",
                             "\x01"
                             "C=6\x01",
                             "\x01"
                             "C=4\x01",
                             "\xff\xfe"}) {
        m_peers[0].SendRaw(junk);
        Settle();
    }
    // Of the datagrams sent while logging in, only the framed commands 6 and 4 count as invalid
    // login data; the rest are dropped without that line.
    EXPECT_EQ(LogCount(":ERRR:登录失败,服务器返回的数据无效\n"), 2) << "the 6 and the 4";
    EXPECT_EQ(Settle().state, SessionState::LoggingIn);

    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Accept);
    LogIn();
    m_observer.Clear();
    // While online, empty and bare framing, framed commands 2 and 3, and the session key as raw
    // text must change neither the state nor the events.
    for (const char* junk : {"", "\x01",
                             "\x01"
                             "C=2\x01",
                             "\x01"
                             "C=3\x01",
                             "k-123"}) {
        m_peers[0].SendRaw(junk);
        Settle();
    }
    EXPECT_EQ(Settle().state, SessionState::Online);
    EXPECT_TRUE(m_observer.Events().empty());
}

// A host other than the session's server forges what a server may send: it must not
// steer the session, nor learn the next login request.
TEST_F(SessionTest, StrangersCannotSteerTheSession)
{
    ProtocolPeer stranger;
    ASSERT_TRUE(stranger.Open("127.0.0.9"));
    ProtocolPeer::Reply toItself;
    toItself.server1 = toItself.server2 = "127.0.0.9";
    stranger.SetReply(toItself);
    stranger.SetLoginMode(ProtocolPeer::LoginMode::Redirect);

    LogIn(60000, 24);
    m_observer.Clear();
    // The last datagram server 1 received gives the client's source address and port to forge
    // towards.
    const auto client = m_peers[0].Log().back();
    const auto forge = [&](const std::string& bytes) {
        stranger.SendRawTo(bytes, client.fromAddress, client.fromPort);
        Settle();
    };
    // A forged command 4 (the relogin request) and a forged login reply, both while online.
    forge("\x01"
          "C=4\x01");
    stranger.SendLoginReplyTo(client.fromAddress, client.fromPort);
    Settle();
    EXPECT_EQ(Settle().state, SessionState::Online) << "a stranger's relogin request";
    EXPECT_TRUE(m_observer.Events().empty());

    // The server falls silent while the stranger keeps acknowledging.
    m_peers[0].SetAckHeartbeats(false);
    // Each minute the stranger forges a command 6 while the real server stays silent; the session
    // must still end at the sixth silent span.
    for (int minute = 1; minute <= 5; ++minute) {
        forge("\x01"
              "C=6\x01");
        Step(60000);
    }
    EXPECT_EQ(Settle().state, SessionState::Online);
    forge("\x01"
          "C=6\x01");
    Step(60000);
    EXPECT_EQ(Settle().state, SessionState::LoggingIn) << "the silence still ends the session";

    // Logging in again: the stranger's redirect to itself is dropped too.
    stranger.SendLoginReplyTo(client.fromAddress, client.fromPort);
    // Two 3 s steps take the new login past server 1 and server 2.
    Step(3000);
    Step(3000);
    EXPECT_EQ(stranger.Poll(), 0) << "no login request ever reaches the stranger";
    EXPECT_EQ(LogCount(":INFO:使用服务器端返回的登录地址重新登录\n"), 0);
    // The stranger's datagrams are logged as coming from a host that is not the current server.
    EXPECT_GE(LogCount("收到非当前服务器的数据包，丢弃"), 1);
    EXPECT_EQ(LogCount("收到上一个服务器的应答包，丢弃"), 1);
}

// A flood from a stranger while logging in to a named server: no lookup per datagram and
// one log line a minute, which then tells how many went unlogged.
TEST_F(SessionTest, StrangerFloodCostsNoLookupsAndOneLineAMinute)
{
    std::atomic<int> lookups{0};
    m_engine.Socket().SetResolver([&](const std::string& host, std::string& dotted) {
        ++lookups;
        dotted = "127.0.0.1";
        return host == "ddns.test";
    });
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Silent);
    StartLogin({"ddns.test", "127.0.0.2", "127.0.0.3", "127.0.0.4"});
    // One lookup, made when the login starts.
    ASSERT_EQ(lookups.load(), 1);
    ASSERT_EQ(Count(0, CMD_LOGIN), 1u);
    const auto client = m_peers[0].Of(CMD_LOGIN)[0];

    ProtocolPeer stranger;
    ASSERT_TRUE(stranger.Open("127.0.0.9"));
    for (int i = 0; i < 100; ++i)
        stranger.SendLoginReplyTo(client.fromAddress, client.fromPort);
    // Settles until the engine has counted the 100 datagrams, for at most 100 passes.
    for (int i = 0; i < 100 && m_engine.ForeignDatagrams() < 100; ++i)
        Settle(); // the engine reads one datagram per pass
    EXPECT_EQ(m_engine.ForeignDatagrams(), 100u);
    // The count is unchanged: telling a foreign datagram apart needs no new lookup.
    EXPECT_EQ(lookups.load(), 1);
    // One log line for the whole burst of 100.
    EXPECT_EQ(LogCount("收到上一个服务器的应答包，丢弃"), 1);

    m_clock.Advance(ForeignDatagramLog::kLinePeriodMs);
    stranger.SendLoginReplyTo(client.fromAddress, client.fromPort);
    Settle();
    Settle();
    // The first datagram after a full line period logs a line that also counts the 99 dropped
    // since the last one.
    EXPECT_EQ(
        LogCount("收到上一个服务器的应答包，丢弃（此前另有99个非当前服务器的数据包被丢弃）\n"), 1);
}

// The server redirects each login back to itself. The first redirect restarts at once, and each
// later one restarts only after a 3000 ms interval: nothing is sent at 2999 ms and one request at
// 3000 ms.
TEST_F(SessionTest, RedirectLoopCostsOneRequestPerInterval)
{
    ProtocolPeer::Reply toItself;
    toItself.server1 = toItself.server2 = "127.0.0.1";
    m_peers[0].SetReply(toItself);
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Redirect);
    StartLogin();
    for (int i = 0; i < 10; ++i)
        Exchange();
    EXPECT_EQ(Count(0, CMD_LOGIN), 2u) << "the first redirect restarts at once";
    for (size_t k = 1; k <= 4; ++k) {
        Step(2999);
        EXPECT_EQ(Count(0, CMD_LOGIN), 1 + k);
        Step(1);
        EXPECT_EQ(Count(0, CMD_LOGIN), 2 + k) << "restart on server 1 after an interval";
    }
    // One start for the first login, one for the immediate restart and one for each of the four
    // timed restarts.
    EXPECT_EQ(m_observer.Events().size(), 6u) << "each restart is a new login";
}

TEST_F(SessionTest, ReplyWithoutServersKeepsTheServers)
{
    ProtocolPeer::Reply noServers = ReplyWith(60000, 24);
    // The accepted reply names no servers, so the session keeps the ones it was started with.
    noServers.namesServers = false;
    m_peers[0].SetReply(noServers);
    StartLogin();
    Exchange();
    ASSERT_EQ(Settle().state, SessionState::Online);

    // Answered next with a redirect that names no servers either.
    m_peers[0].SetReply({});
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Redirect);
    m_peers[0].SendRelogin();
    Settle();
    // The peer answers the relogin's request with the redirect; the restart that follows
    // may reach it while it is still reading, so only the total after both is certain.
    m_peers[0].Poll();
    Settle();
    // The first login, the relogin and the redirect's restart: three requests, all to server 1.
    EXPECT_EQ(Count(0, CMD_LOGIN), 3u) << "the relogin and the redirect's restart go to server 1";
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(Count(i, CMD_LOGIN), 0u) << "server " << i + 1;
}

TEST_F(SessionTest, ShortReportSpanIsTakenAs200Ms)
{
    // A span of 1 is taken as 200 ms: ten 100 ms steps give 1000 ms and five heartbeats.
    LogIn(1, 24);
    m_peers[0].Poll();
    m_peers[0].ClearLog();
    for (int i = 0; i < 10; ++i)
        Step(100);
    EXPECT_EQ(Count(0, 0), 5u);
}

TEST_F(SessionTest, LongestReloginPeriodFiresWhenCheckedLate)
{
    // 1194 hours is past the largest period that fits, so the period is held to 0x7FFFFFFF ms (see
    // the periods table below).
    LogIn(60000, 1194);
    // Checked 2 ms past the period; it must still fire, not wait for another period.
    Step(HeartbeatState::ReloginPeriodMs(1194) + 2);
    EXPECT_EQ(LogCount(":INFO:重新登录计时器触发\n"), 1);
    EXPECT_EQ(Settle().state, SessionState::LoggingIn);
}

TEST_F(SessionTest, ObserverMayUnregisterItselfInsideItsNotification)
{
    struct Leaver : Recorder
    {
        DynamicDns* engine = nullptr;
        void OnLoginStarted(int result) override
        {
            Recorder::OnLoginStarted(result);
            // Removing itself from inside its own notification must neither block nor stop the
            // other observer being told.
            engine->RemoveObserver(this);
        }
    } leaver;
    leaver.engine = &m_engine;
    m_engine.AddObserver(&leaver);
    LogIn();
    EXPECT_EQ(leaver.Events(), Events{"started:0"});
    // The other observer still gets both reports.
    EXPECT_EQ(m_observer.Events(), (Events{"started:0", "succeeded:k-123"}));
}

TEST_F(SessionTest, PeriodsOfZeroNeitherSpinNorRelogin)
{
    // A span of 0 falls back to kFallbackReportSpan, and 0 hours means no relogin period.
    LogIn(0, 0);
    m_peers[0].Poll();
    m_peers[0].ClearLog();
    Step(1000);
    Step(1000);
    EXPECT_EQ(Count(0, 0), 0u) << "no heartbeat on every pass";
    for (int i = 0; i < 200; ++i)
        Step(HeartbeatState::kFallbackReportSpan);
    // 200 fallback spans give 200 heartbeats, one per span.
    EXPECT_EQ(Count(0, 0), 200u);
    EXPECT_EQ(Settle().state, SessionState::Online) << "no relogin period, no relogin";
}

TEST_F(SessionTest, StatusIsAnsweredWhileTheEngineThreadIsBusy)
{
    Blocker blocker;
    m_engine.AddObserver(&blocker);
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Silent);
    LoginRequest request;
    request.userName = "bob";
    // Ports 1 and 2: no answer is needed, since the engine thread stops inside OnLoginStarted.
    m_engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", 1, 2});
    blocker.WaitEntered();
    SessionStatus status;
    // Called while the engine thread is held inside OnLoginStarted.
    m_engine.QueryStatus(status); // would never return if it waited for the engine
    EXPECT_EQ(status.state, SessionState::LoggingIn);
    EXPECT_EQ(status.userName, "bob");
    blocker.Release();
    // Lets the engine thread leave the callback before the blocker on this stack is removed and
    // destroyed.
    m_engine.Flush();
    m_engine.RemoveObserver(&blocker);
}

TEST_F(SessionTest, RemovingAnObserverWaitsForItsReportUnderWay)
{
    Blocker blocker;
    m_engine.AddObserver(&blocker);
    m_peers[0].SetLoginMode(ProtocolPeer::LoginMode::Silent);
    // An empty request is enough: the test only needs OnLoginStarted to run.
    m_engine.StartLogin({{}, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", 1, 2});
    blocker.WaitEntered();
    // The remover must not return while the report still runs in the observer: the
    // observer could be destroyed under it.
    std::atomic<bool> releasedWhenRemoved{false};
    // Records the released flag only after RemoveObserver returns; it must already be true.
    std::thread remover([&] {
        m_engine.RemoveObserver(&blocker);
        std::lock_guard lock(blocker.mutex);
        releasedWhenRemoved = blocker.released;
    });
    // Gives the remover time to enter RemoveObserver while the callback is still held; without it,
    // the check could pass before the remover had even begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocker.Release();
    remover.join();
    EXPECT_TRUE(releasedWhenRemoved);
}

// The session's router calls, against a router the test scripts.
class SessionMapperTest : public SessionTest
{
public:
    void SetUp() override
    {
        SessionTest::SetUp();
        // If the base SetUp failed, the engine is not running and no mapper is installed.
        if (HasFatalFailure())
            return;
        auto mapper = std::make_unique<FakePortMapper>();
        // The engine takes ownership; the raw pointer stays valid while the engine keeps the
        // mapper.
        m_mapper = mapper.get();
        m_engine.SetPortMapper(std::move(mapper));
    }

    // A field of the login requests a peer has received.
    std::string LoginField(int peer, size_t index, const char* key)
    {
        m_peers[peer].Poll();
        const auto logins = m_peers[peer].Of(CMD_LOGIN);
        if (index >= logins.size())
            return "(no request)";
        const std::string* value = logins[index].fields.Find(key);
        // "(no request)" and "(absent)" make a missing request or field show in the failure
        // message.
        return value ? *value : "(absent)";
    }

    void Reset()
    {
        m_engine.Logout();
        m_observer.Clear();
        m_mapper->ClearCalls();
        for (auto& peer : m_peers) {
            // Polled before clearing, so datagrams still waiting are not counted by the next case.
            peer.Poll();
            peer.ClearLog();
        }
    }

    FakePortMapper* m_mapper = nullptr;
};

using Calls = std::vector<std::string>;

TEST_F(SessionMapperTest, LoginRequestsCarryTheMappingMadeOnceAtTheStart)
{
    struct Case
    {
        const char* name;
        bool maps;
        int port;
        const char* address;
        const char* started;
        const char* mapPort;
        const char* mapAddr;
    };
    // A failed mapping is reported as a start result of -1, and its requests carry port 0 and no
    // address. A mapper that succeeds with port 0 still reports 0.
    const Case cases[] = {
        {"mapped", true, 11001, "203.0.113.7", "started:0", "11001", "203.0.113.7"},
        {"nothing to map", true, 0, "", "started:0", "0", ""},
        {"mapping failed", false, 11001, "203.0.113.7", "started:-1", "0", ""},
    };
    for (auto& peer : m_peers)
        peer.SetLoginMode(ProtocolPeer::LoginMode::Silent);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_mapper->MapTo(c.port, c.address);
        if (!c.maps)
            m_mapper->FailMapping();
        StartLogin();
        Step(3000); // on to server 2, within the same login
        EXPECT_EQ(m_observer.Events(), Events{c.started});
        // One "create" for both requests: the mapping is made once per login, not per server.
        EXPECT_EQ(m_mapper->Calls(), Calls{"create"});
        for (int peer : {0, 1}) {
            EXPECT_EQ(LoginField(peer, 0, "MapPort"), c.mapPort) << "server " << peer + 1;
            EXPECT_EQ(LoginField(peer, 0, "MapAddr"), c.mapAddr) << "server " << peer + 1;
        }
        EXPECT_EQ(Settle().state, SessionState::LoggingIn) << "a failed mapping stops nothing";
        Reset();
    }
}

TEST_F(SessionMapperTest, LostMappingEndsTheSessionAtTheNextTick)
{
    m_settings.SetEnableUpnp(true);
    m_mapper->MapTo(11001, "203.0.113.7");
    LogIn(60000, 24);
    ASSERT_EQ(Count(0, 0), 1u);
    m_observer.Clear();
    m_mapper->ClearCalls();

    m_mapper->SetMappingHolds(false);
    m_mapper->MapTo(11002, "203.0.113.8");
    Step(60000);
    // The tick checks the login's port 11001, finds it lost and ends the session. The new login
    // then creates a mapping anew, giving 11002.
    EXPECT_EQ(m_mapper->Calls(), (Calls{"check:11001", "create"}))
        << "the check sees the login's mapping; the new login maps anew";
    EXPECT_EQ(LogCount(":INFO:监控UPNP端口映射信息无效了，准备重新登录\n"), 1);
    EXPECT_EQ(LogCount(":INFO:重新登录服务器\n"), 1);
    EXPECT_EQ(m_observer.Events(), (Events{"started:0", "reset"}));
    EXPECT_EQ(Settle().state, SessionState::LoggingIn);
    // The tick that finds the mapping lost sends no heartbeat.
    EXPECT_EQ(Count(0, 0), 1u) << "no heartbeat at that tick";
    EXPECT_EQ(LoginField(1, 0, "MapPort"), "11002") << "the reply's server 1, new mapping";
    EXPECT_EQ(LoginField(1, 0, "MapAddr"), "203.0.113.8");
}

TEST_F(SessionMapperTest, TickWatchesTheMappingOnlyWhileUpnpIsOn)
{
    struct Case
    {
        const char* name;
        bool upnp;        // the switch after the login
        bool mapsAtLogin; // the login's mapping
        bool mapsLater;   // every mapping after the login
        Calls firstTick;
        Calls secondTick;
    };
    // With UPnP on, a tick checks a held mapping and creates one when there is none; once created,
    // it checks that mapping from the next tick on. With UPnP off, no tick calls the mapper at
    // all.
    const Case cases[] = {
        {"mapping holds", true, true, true, {"check:11001"}, {"check:11001", "check:11001"}},
        {"mapped at the first tick", true, false, true, {"create"}, {"create", "check:11001"}},
        {"mapping keeps failing", true, false, false, {"create"}, {"create", "create"}},
        {"switched off while mapped", false, true, true, {}, {}},
        {"switched off, not mapped", false, false, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_settings.SetEnableUpnp(true);
        m_mapper->MapTo(11001, "203.0.113.7");
        if (!c.mapsAtLogin)
            m_mapper->FailMapping();
        LogIn(60000, 24);
        EXPECT_EQ(m_observer.Events(),
                  (Events{c.mapsAtLogin ? "started:0" : "started:-1", "succeeded:k-123"}));
        m_observer.Clear();
        m_mapper->ClearCalls();
        m_peers[0].Poll(); // the first heartbeat
        m_peers[0].ClearLog();

        m_settings.SetEnableUpnp(c.upnp);
        m_mapper->MapTo(11001, "203.0.113.7");
        if (!c.mapsLater)
            m_mapper->FailMapping();
        Step(60000);
        EXPECT_EQ(m_mapper->Calls(), c.firstTick);
        Step(60000);
        EXPECT_EQ(m_mapper->Calls(), c.secondTick);
        EXPECT_EQ(Count(0, 0), 2u) << "a heartbeat at each tick";
        EXPECT_EQ(Settle().state, SessionState::Online);
        EXPECT_TRUE(m_observer.Events().empty());
        Reset();
    }
    // No case loses a mapping that was held, so the lost-mapping line never appears.
    EXPECT_EQ(LogCount("监控UPNP端口映射信息无效了"), 0);
}

TEST(HeartbeatPeriods, GuardsForOddReplies)
{
    // Spans from 1 to 199 rise to the shortest span, and spans of 0 or less take the fallback.
    const std::pair<int, std::uint32_t> spans[] = {
        {300, 300},
        {200, 200},
        {199, HeartbeatState::kShortestReportSpan},
        {1, HeartbeatState::kShortestReportSpan},
        {0, HeartbeatState::kFallbackReportSpan},
        {-5, HeartbeatState::kFallbackReportSpan},
    };
    for (const auto& [span, ms] : spans)
        EXPECT_EQ(HeartbeatState::ReportSpanMs(span), ms) << span;
    // Hours of 0 or less mean no period. 596 h is 2145600000 ms, below 0x7FFFFFFF, while 597 h
    // (2149200000 ms) and anything longer is held to 0x7FFFFFFF.
    const std::pair<int, std::uint32_t> periods[] = {
        {24, 86400000u},
        {0, 0u},
        {-1, 0u},
        {596, 2145600000u},
        {597, 0x7FFFFFFFu},
        {1193, 0x7FFFFFFFu},
        {1194, 0x7FFFFFFFu},
        {2147483647, 0x7FFFFFFFu},
    };
    for (const auto& [hours, ms] : periods)
        EXPECT_EQ(HeartbeatState::ReloginPeriodMs(hours), ms) << hours;
}

TEST(SessionEngine, NeverStartedEngineDoesNotWait)
{
    test::TempDir dir;
    ClientSettings settings(dir.File("qelclient.dat"));
    Logger log(dir.File("qelclient.log"));
    // The system clock is used, and Start is never called.
    DynamicDns engine(settings, log, Clock::System());
    engine.Logout();
    SessionStatus status;
    engine.QueryStatus(status);
    EXPECT_EQ(status.state, SessionState::Stopped);
    // Each call must return at once even though no engine thread runs, and Stop may be called
    // twice.
    engine.StartLogin({{}, "a", "b", "c", "d", 1, 2});
    engine.Stop();
    engine.Stop();
}

} // namespace
