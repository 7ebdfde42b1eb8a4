/*
 * Runs QeldServer in-process against the real client engine (DynamicDns) and against bare UDP
 * sockets bound to chosen loopback addresses, with a MemoryStore holding accounts, domains and
 * sessions and a ManualClock standing in for time. The QeldTest fixture seeds two accounts and
 * three domains, starts the engine, and opens one server on ports the system picks the first time
 * Server() is called. A case either runs engine rounds through Exchange, where the engine sends,
 * the server polls and the engine takes the answer, or sends through a RawPeer and parses the
 * answer with ReplyOf. Time moves only when a case advances the clock and then polls, so session
 * expiry, failure windows and admin-change checks happen exactly at those polls. The last case
 * wires a DnsResponder through DnsFeed and checks its answers with kdig.
 */
#include "server/QeldServer.h"

#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"
#include "ddns/DynamicDns.h"
#include "ddns/ServerCodec.h"
#include "ddns/SessionObserver.h"
#include "server/DnsFeed.h"
#include "server/DnsResponder.h"
#include "server/MemoryStore.h"
#include "tests/core/server/DnsTestTools.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Long enough for a password check on a loaded machine under the sanitizers; Poll returns
// as soon as nothing is left to wait for, so a passing run does not wait it out.
constexpr int kAnswerWaitMs = 5000;

// Fills only the fields these cases set; the rest keep Store::Domain's defaults. Level and expiry
// come back in the client's DomainInfo, as alpha's level 2 and "2030-06-30" do in the first login
// case.
Store::Domain MakeDomain(const std::string& name, const std::string& account, int level = 0,
                         const std::string& expiry = "")
{
    Store::Domain domain;
    domain.name = name;
    domain.account = account;
    domain.level = level;
    domain.expiry = expiry;
    return domain;
}

// The report span handed to the server, in ms, and the pace of the client's heartbeats: after
// LogIn each Step(kSpan) brings exactly one heartbeat. Expiry is reached by advancing 6 * kSpan,
// one span past the five silent spans that end a session.
constexpr int kSpan = 60000;

// Turns the engine's observer calls into strings such as "failed:<text>", "succeeded:<key>" and
// "reset", so a case can compare the exact sequence of events; the start of a login is not
// recorded.
class Recorder : public SessionObserver
{
public:
    void OnLoginFailed(const std::string& message) override { Add("failed:" + message); }
    void OnLoginSucceeded(const LoginReply& reply) override { Add("succeeded:" + reply.key); }
    void OnSessionReset() override { Add("reset"); }
    void OnLoginStarted(int) override {}

    // Returns a copy taken under the lock, so a caller never reads the vector while Add is
    // appending to it.
    std::vector<std::string> Events() const
    {
        std::lock_guard guard(m_lock);
        return m_events;
    }

private:
    void Add(std::string event)
    {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(event));
    }
    // Mutable so that the const Events can take it.
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

// A UDP socket on a loopback address of the test's choice, for datagrams no client sends.
class RawPeer
{
public:
    // Binding to a distinct 127.0.0.x makes that address the peer's source, which the server
    // reports as its egress and tracks per session; port 0 lets the kernel pick one. Ok() is false
    // if either the socket or the bind fails.
    explicit RawPeer(const std::string& address)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~RawPeer() { close(m_fd); }
    // Copying is deleted so that only one object closes the descriptor.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Ok() const { return m_ok; }
    int Fd() const { return m_fd; }
    void Send(std::string_view bytes, int port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // What has arrived; the server has answered before the test looks, so no wait.
    std::optional<std::string> Receive()
    {
        // 65536 bytes holds any UDP datagram, so a reply is never cut short.
        char buffer[65536];
        pollfd fd{m_fd, POLLIN, 0};
        // Waits at most 20 ms; a timeout or a poll error reads as no answer, which is how cases
        // check that the server stayed silent.
        if (poll(&fd, 1, 20) <= 0)
            return std::nullopt;
        // Takes one datagram per call; anything else stays queued for the next Receive, which is
        // what lets a case check that a request and its resend got a single answer.
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Builds a login as the client does; each domain goes in with an empty second field, and an empty
// key means the sender claims no earlier session.
std::string LoginDatagram(const std::string& user, const std::string& password,
                          std::vector<std::string> domains = {}, const std::string& key = "")
{
    LoginRequest request;
    request.userName = user;
    request.password = password;
    request.clientKey = key;
    for (auto& name : domains)
        request.domains.push_back({name, ""});
    // The buffer starts at the codec's maximum and is trimmed to the length BuildLoginRequest
    // reports.
    std::string buffer(DdnsCodec::kLoginBufferSize, '\0');
    buffer.resize(DdnsCodec().BuildLoginRequest(request, buffer));
    return buffer;
}

// Gives nullopt when nothing arrived or when the datagram parses to some message other than a
// LoginReply, so a heartbeat answer never passes for a login reply.
std::optional<LoginReply> ReplyOf(const std::optional<std::string>& datagram)
{
    if (!datagram)
        return std::nullopt;
    auto message = DdnsCodec().ParseServerMessage(datagram->data(), datagram->size());
    auto* reply = dynamic_cast<LoginReply*>(message.get());
    return reply ? std::optional<LoginReply>(*reply) : std::nullopt;
}

class QeldTest : public ::testing::Test
{
public:
    // alice owns alpha (level 2, with an expiry) and beta; bob owns bob.example.org. The observer
    // is added before Start so that no event of the engine is missed.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_store.AddAccount("alice", "s3cret", error)) << error;
        ASSERT_TRUE(m_store.AddAccount("bob", "hunter2", error)) << error;
        ASSERT_TRUE(
            m_store.AddDomain(MakeDomain("alpha.example.net", "alice", 2, "2030-06-30"), error));
        ASSERT_TRUE(m_store.AddDomain(MakeDomain("beta.example.net", "alice", 0, ""), error));
        ASSERT_TRUE(
            m_store.AddDomain(MakeDomain("bob.example.org", "bob", 1, "2029-01-01"), error));
        m_engine.AddObserver(&m_observer);
        ASSERT_TRUE(m_engine.Start());
    }
    void TearDown() override { m_engine.Stop(); }

    // The config takes effect only on the first call; later calls return the same server and
    // ignore the argument. Cases that need special settings therefore call Server(config) before
    // anything else does, including StartLogin.
    QeldServer& Server(QeldServer::Config config = {})
    {
        if (!m_server) {
            config.listen = "127.0.0.1";
            // Port 0 lets the system choose; the engine and the raw peers learn the real ports
            // through MainPort and SecondPort.
            config.mainPort = 0;
            config.secondPort = 0;
            config.reportSpanMs = kSpan;
            // Replies name these servers, which the login case checks through LastReply().server1.
            config.server1 = "127.0.0.1";
            config.server2 = "127.0.0.1";
            m_server = std::make_unique<QeldServer>(m_store, m_clock, config);
            std::string error;
            EXPECT_TRUE(m_server->Open(error)) << error;
            // Records each domain whose answer changed; the DNS case later replaces this callback,
            // after which m_changes stops growing.
            m_server->SetChangeCallback([this](const std::string& d) { m_changes.push_back(d); });
        }
        return *m_server;
    }

    // Returns the engine's status after two flushes; Exchange calls it both before and after the
    // server's poll.
    SessionStatus Settle()
    {
        m_engine.Flush();
        m_engine.Flush();
        SessionStatus status;
        m_engine.QueryStatus(status);
        return status;
    }

    // The engine sends, the server answers, the engine takes the answer.
    SessionStatus Exchange()
    {
        Settle();
        Server().Poll(kAnswerWaitMs);
        return Settle();
    }

    void StartLogin(const std::string& user, const std::string& password,
                    std::vector<std::string> domains = {"alpha.example.net"})
    {
        LoginRequest request;
        request.userName = user;
        request.password = password;
        for (auto& name : domains)
            request.domains.push_back({name, ""});
        QeldServer& server = Server();
        m_engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                             server.MainPort(), server.SecondPort()});
    }

    // The first Exchange carries the login and its reply, the second the first heartbeat, which
    // goes out at once; that is why Stats().heartbeats is already 1 when LogIn returns.
    void LogIn()
    {
        StartLogin("alice", "s3cret");
        Exchange();
        ASSERT_EQ(Exchange().state, SessionState::Online);
    }

    // The clock is advanced before the round, so the engine's timers that fall due at the new time
    // fire in this Exchange and the server answers them.
    void Step(std::uint32_t ms)
    {
        m_clock.Advance(ms);
        Exchange();
    }

    // Taken from the engine's last reply, so it changes with every new login.
    std::string Key() const { return m_engine.LastReply().key; }

    test::TempDir m_dir;
    ClientSettings m_settings{m_dir.File("qelclient.dat")};
    Logger m_log{m_dir.File("qelclient.log")};
    // 0xFFFF0000 is 65536 ms short of the 32-bit wrap, so with 60000 ms spans the second Step
    // after LogIn already crosses it.
    ManualClock m_clock{0xFFFF0000u}; // near the wrap, which must not matter
    // The lowest hashing cost libsodium allows keeps each password check short in these cases.
    MemoryStore m_store{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    // Declared after the settings, the log and the clock because it is built from them, and
    // members are built in declaration order.
    DynamicDns m_engine{m_settings, m_log, m_clock};
    Recorder m_observer;
    // Stays empty until Server() first runs.
    std::unique_ptr<QeldServer> m_server;
    std::vector<std::string> m_changes;
};

TEST_F(QeldTest, LoginIsAcceptedWithTheEgressAndTheDomains)
{
    LogIn();
    const SessionStatus status = Settle();
    EXPECT_EQ(status.egress, "127.0.0.1");
    ASSERT_EQ(status.domains.size(), 2u);
    // alpha resolves here because this login asked for it; beta is listed as an account domain but
    // was not claimed.
    EXPECT_EQ(status.domains[0], (DomainInfo{"alpha.example.net", 2, "", "2030-06-30", true}));
    EXPECT_EQ(status.domains[1], (DomainInfo{"beta.example.net", 0, "", "", false}));
    EXPECT_EQ(m_engine.LastReply().reportSpan, kSpan);
    EXPECT_EQ(m_engine.LastReply().server1, "127.0.0.1");
    // A new key has 16 characters that ServerCodec accepts as key text.
    EXPECT_EQ(Key().size(), 16u);
    EXPECT_TRUE(ServerCodec::IsKeyText(Key()));

    const auto alpha = m_store.FindDomain("alpha.example.net");
    EXPECT_EQ(alpha->address, "127.0.0.1");
    EXPECT_TRUE(alpha->live);
    EXPECT_EQ(alpha->claimedBy, Key());
    // Only alpha changed: beta was never claimed, so its answer stays as it was.
    EXPECT_EQ(m_changes, std::vector<std::string>{"alpha.example.net"});
    EXPECT_EQ(m_store.FindSession(Key())->account, "alice");
}

TEST_F(QeldTest, LastClaimWinsAndTheOtherMachineIsShown)
{
    // Another machine of alice's claims alpha first.
    RawPeer other("127.0.0.12");
    // BETA is written in upper case with a trailing dot and still matches beta.example.net.
    other.Send(LoginDatagram("alice", "s3cret", {"alpha.example.net", "BETA.example.net."}),
               Server().MainPort());
    Server().Poll(kAnswerWaitMs);
    const auto first = ReplyOf(other.Receive());
    ASSERT_TRUE(first && first->accepted);
    ASSERT_EQ(first->domains.size(), 2u);
    EXPECT_TRUE(first->domains[0].resolvesHere);
    EXPECT_TRUE(first->domains[1].resolvesHere) << "names compare in lower case, no last dot";
    EXPECT_EQ(m_store.FindDomain("alpha.example.net")->address, "127.0.0.12");

    LogIn(); // claims alpha only
    const SessionStatus status = Settle();
    ASSERT_EQ(status.domains.size(), 2u);
    // alsoOn carries where alpha pointed before this login took it, 127.0.0.12.
    EXPECT_EQ(status.domains[0],
              (DomainInfo{"alpha.example.net", 2, "127.0.0.12", "2030-06-30", true}))
        << "ours now, and where it pointed before";
    EXPECT_EQ(status.domains[1], (DomainInfo{"beta.example.net", 0, "127.0.0.12", "", false}))
        << "still the other machine's";
    EXPECT_EQ(m_store.FindDomain("alpha.example.net")->address, "127.0.0.1");
    EXPECT_EQ(m_store.FindDomain("beta.example.net")->address, "127.0.0.12");

    // The other machine's session ending takes only the domain it still holds.
    ASSERT_TRUE(m_store.EndSession(first->key));
    EXPECT_TRUE(m_store.FindDomain("alpha.example.net")->live);
    EXPECT_FALSE(m_store.FindDomain("beta.example.net")->live);
}

TEST_F(QeldTest, LoggingInAgainWithTheLastKeyReplacesTheSession)
{
    RawPeer machine("127.0.0.13");
    machine.Send(LoginDatagram("alice", "s3cret", {"alpha.example.net"}), Server().MainPort());
    Server().Poll(kAnswerWaitMs);
    const auto first = ReplyOf(machine.Receive());
    ASSERT_TRUE(first && first->accepted);

    // Without a word of logging out, as after a crash, with the key it was handed.
    machine.Send(LoginDatagram("alice", "s3cret", {"alpha.example.net"}, first->key),
                 Server().MainPort());
    Server().Poll(kAnswerWaitMs);
    const auto second = ReplyOf(machine.Receive());
    ASSERT_TRUE(second && second->accepted);
    EXPECT_NE(second->key, first->key);
    EXPECT_FALSE(m_store.FindSession(first->key));
    EXPECT_EQ(m_store.Sessions().size(), 1u);
    // alsoOn stays empty because the session that held alpha before was the one being replaced.
    EXPECT_EQ(second->domains[0].alsoOn, "") << "the same machine is no other place";
    EXPECT_TRUE(second->domains[0].resolvesHere);

    // Another account's key is no reason to end that session.
    machine.Send(LoginDatagram("bob", "hunter2", {}, second->key), Server().MainPort());
    Server().Poll(kAnswerWaitMs);
    ASSERT_TRUE(ReplyOf(machine.Receive())->accepted);
    EXPECT_TRUE(m_store.FindSession(second->key));
}

// A client holds one session. A resend of its login before the first heartbeat (its reply
// lost, or the request doubled on the way) gets the same session, so whichever reply the
// client takes holds the live key; a login after heartbeats replaces the session. Late
// copies of heartbeats of a session its client gave up get no relogin request, which would
// end the session the client holds now.
TEST_F(QeldTest, OneClientHoldsOneSessionWhateverTheNetworkDoubles)
{
    RawPeer machine("127.0.0.13");
    // Each lambda polls for only 100 ms: these requests need at most one password check, at the
    // fixture's low cost.
    const auto login = [&] {
        machine.Send(LoginDatagram("alice", "s3cret", {"alpha.example.net"}), Server().MainPort());
        Server().Poll(100);
        return ReplyOf(machine.Receive());
    };
    const auto heartbeat = [&](const std::string& key) {
        machine.Send(key, Server().SecondPort());
        Server().Poll(100);
        return machine.Receive();
    };
    const auto first = login();
    ASSERT_TRUE(first && first->accepted);
    // A resend before any heartbeat returns the same key and keeps one session.
    const auto resent = login();
    ASSERT_TRUE(resent && resent->accepted);
    EXPECT_EQ(resent->key, first->key);
    EXPECT_TRUE(resent->domains.at(0).resolvesHere);
    EXPECT_EQ(m_store.Sessions().size(), 1u);

    EXPECT_EQ(heartbeat(first->key), ServerCodec::HeartbeatAck());
    // After a heartbeat, a login from the same machine is a new session with a new key, and the
    // old one is gone.
    const auto next = login();
    ASSERT_TRUE(next && next->accepted);
    EXPECT_NE(next->key, first->key);
    EXPECT_EQ(m_store.Sessions().size(), 1u);
    EXPECT_EQ(heartbeat(first->key), std::nullopt) << "a late copy from the replaced session";

    // BuildOfflineRequest writes into the array and returns the length used, which forms the
    // string_view sent.
    char offline[DdnsCodec::kOfflineBufferSize];
    machine.Send({offline, DdnsCodec().BuildOfflineRequest(next->key, offline)},
                 Server().MainPort());
    Server().Poll(100);
    EXPECT_TRUE(m_store.Sessions().empty());
    EXPECT_EQ(heartbeat(next->key), std::nullopt) << "a late copy after the offline notice";

    // A session the server ended for silence is another matter: its client is asked back.
    const auto third = login();
    ASSERT_TRUE(third && third->accepted);
    EXPECT_EQ(heartbeat(third->key), ServerCodec::HeartbeatAck());
    // Six spans of silence pass the limit; Poll(0) runs the server's expiry check without waiting
    // for datagrams.
    m_clock.Advance(6 * kSpan);
    Server().Poll(0);
    EXPECT_TRUE(m_store.Sessions().empty());
    EXPECT_EQ(heartbeat(third->key), ServerCodec::ReloginRequest());
    // Once the server has forgotten even the replaced key, a heartbeat with it gets a relogin
    // request as well.
    EXPECT_EQ(heartbeat(first->key), ServerCodec::ReloginRequest()) << "forgotten by now";
}

TEST_F(QeldTest, HeartbeatsAreAcknowledgedEverySpan)
{
    LogIn();
    // Counts the heartbeats this server has taken; each Step below must add exactly one.
    const std::uint64_t first = Server().Stats().heartbeats;
    EXPECT_EQ(first, 1u) << "the first heartbeat goes at once";
    const auto wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Six full spans, each ending in one heartbeat that the server counts and acknowledges.
    for (int i = 1; i <= 6; ++i) {
        const std::int64_t before = wallMs();
        Step(kSpan);
        EXPECT_EQ(Server().Stats().heartbeats, first + i);
        const SessionStatus status = Settle();
        ASSERT_EQ(status.state, SessionState::Online) << "six spans, all answered";
        // The engine records the answer at the manual clock's current time.
        EXPECT_EQ(status.lastAnswerMs, m_clock.NowMs());
        // The time reaches the store too (for qeldctl and the next start).
        const auto stored = m_store.FindSession(Key());
        ASSERT_TRUE(stored);
        // The store keeps wall-clock milliseconds, not the manual clock, so the stored time must
        // fall between the wall readings taken around the Step.
        EXPECT_GE(stored->lastHeartbeatMs, before);
        EXPECT_LE(stored->lastHeartbeatMs, wallMs());
    }
}

TEST_F(QeldTest, RefusalsCarryTheText)
{
    const struct
    {
        const char* user;
        const char* password;
    } cases[] = {{"alice", "wrong"}, {"nobody", "s3cret"}, {"alice", ""}, {"bob", "s3cret"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        StartLogin(c.user, c.password);
        const SessionStatus status = Exchange();
        EXPECT_NE(status.state, SessionState::Online);
        ASSERT_FALSE(m_observer.Events().empty());
        EXPECT_EQ(m_observer.Events().back(), "failed:" + std::string(QeldServer::kRefusedText));
        // Logs out so that the next case starts a fresh login.
        m_engine.Logout();
    }
    EXPECT_TRUE(m_store.Sessions().empty());
    // No refused login claims anything, so alpha never became live.
    EXPECT_FALSE(m_store.FindDomain("alpha.example.net")->live);
}

TEST_F(QeldTest, RedirectSendsTheClientToTheNamedServers)
{
    QeldServer::Config config;
    config.redirect1 = "127.0.0.2";
    config.redirect2 = "127.0.0.2";
    // The redirect is part of the first server's config, so it must be set before anything else
    // opens the server.
    QeldServer& first = Server(config);
    // The named server listens on the same ports, as the client tries every server there.
    QeldServer::Config second;
    second.listen = "127.0.0.2";
    second.mainPort = first.MainPort();
    second.secondPort = first.SecondPort();
    QeldServer other(m_store, m_clock, second);
    std::string error;
    ASSERT_TRUE(other.Open(error)) << error;

    StartLogin("alice", "s3cret");
    // Only the redirecting server is polled here; it answers with the redirect and keeps no
    // session.
    Exchange();
    EXPECT_TRUE(m_store.Sessions().empty()) << "the redirecting server keeps no session";
    // The second server answers the login the engine sent on to it.
    other.Poll(kAnswerWaitMs);
    const SessionStatus status = Settle();
    ASSERT_EQ(status.state, SessionState::Online);
    EXPECT_EQ(status.server, "127.0.0.2");
    EXPECT_EQ(m_store.Sessions().size(), 1u);

    // A wrong password is refused, not redirected.
    RawPeer raw("127.0.0.9");
    // A raw peer, so the refusal can be read directly from the first server.
    raw.Send(LoginDatagram("alice", "wrong"), first.MainPort());
    first.Poll(kAnswerWaitMs);
    const auto refused = ReplyOf(raw.Receive());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCode, QeldServer::kRefusedCode);
}

TEST_F(QeldTest, NatRebindingMovesTheSessionWithinOneHeartbeat)
{
    LogIn();
    // The client's public address changes: its socket now speaks from 127.0.0.2.
    RawPeer moved("127.0.0.2");
    ASSERT_TRUE(moved.Ok());
    ASSERT_GE(dup2(moved.Fd(), m_engine.Socket().Handle()), 0);
    m_engine.Loop().Wake();

    Step(kSpan);
    EXPECT_EQ(Server().Stats().moves, 1u);
    EXPECT_EQ(m_store.FindSession(Key())->address, "127.0.0.2");
    EXPECT_EQ(m_store.FindDomain("alpha.example.net")->address, "127.0.0.2");
    EXPECT_EQ(m_changes.back(), "alpha.example.net");
    EXPECT_EQ(Settle().lastAnswerMs, m_clock.NowMs()) << "acknowledged at the new address";
    // Five more spans from the new address must not count as further moves.
    for (int i = 0; i < 5; ++i)
        Step(kSpan);
    EXPECT_EQ(Settle().state, SessionState::Online);
    EXPECT_EQ(Server().Stats().moves, 1u);
}

TEST_F(QeldTest, ReplayFromAnotherAddressIsIgnoredWhileTheSessionIsAlive)
{
    LogIn();
    RawPeer replayer("127.0.0.3");
    ASSERT_TRUE(replayer.Ok());
    const struct
    {
        std::uint32_t after; // since the session's last heartbeat
        bool moves;
    } cases[] = {{0, false}, {kSpan / 2, false}, {kSpan - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        m_clock.Advance(c.after);
        replayer.Send(Key(), Server().SecondPort());
        Server().Poll(kAnswerWaitMs);
        // A replay gets no answer at all, neither an acknowledgement nor a relogin request.
        EXPECT_EQ(replayer.Receive(), std::nullopt);
        EXPECT_EQ(m_store.FindSession(Key())->address, "127.0.0.1");
        EXPECT_EQ(m_store.FindDomain("alpha.example.net")->address, "127.0.0.1");
        // The rest of the span is advanced so that the client's own heartbeat resets the base
        // before the next offset is measured.
        m_clock.Advance(kSpan - c.after);
        Exchange(); // the client's own heartbeat
    }
    // One replay is counted for each of the three cases.
    EXPECT_EQ(Server().Stats().replays, 3u);
    EXPECT_EQ(Server().Stats().moves, 0u);
}

TEST_F(QeldTest, UnknownKeyGetsAReloginRequestAndTheClientRecovers)
{
    LogIn();
    const std::string oldKey = Key();
    // An admin ends the session; the server notices within a second.
    ASSERT_TRUE(m_store.EndSession(oldKey));
    m_changes.clear();
    // The server looks at the store once a second, so one second and a poll are enough to notice
    // the ended session.
    m_clock.Advance(1000);
    Server().Poll(0);
    EXPECT_EQ(m_changes, std::vector<std::string>{"alpha.example.net"}) << "no longer live";

    // Brings the time since the last heartbeat to a full span, so the engine's heartbeat goes out
    // with the ended key and gets a relogin request.
    Step(kSpan - 1000); // the heartbeat: relogin request
    EXPECT_EQ(Server().Stats().relogins, 1u);
    Exchange(); // the new login
    ASSERT_EQ(Exchange().state, SessionState::Online);
    EXPECT_NE(Key(), oldKey);
    EXPECT_TRUE(m_store.FindSession(Key()));

    RawPeer stranger("127.0.0.4");
    const struct
    {
        std::string key;
        bool answered;
    } cases[] = {{"ZZZZZZZZZZZZZZZZ", true}, {"abcde", true}, {"abcd", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        stranger.Send(c.key, Server().SecondPort());
        Server().Poll(kAnswerWaitMs);
        const auto answer = stranger.Receive();
        EXPECT_EQ(answer.has_value(), c.answered);
        if (answer) {
            EXPECT_EQ(*answer, ServerCodec::ReloginRequest());
        }
    }
}

TEST_F(QeldTest, AdminChangesAskTheirSessionsToLogInAgain)
{
    QeldServer& server = Server();
    RawPeer alice("127.0.0.21");
    RawPeer bob("127.0.0.22");
    // Both logins are sent before one poll, which answers both.
    alice.Send(LoginDatagram("alice", "s3cret"), server.MainPort());
    bob.Send(LoginDatagram("bob", "hunter2"), server.MainPort());
    server.Poll(kAnswerWaitMs);
    ASSERT_TRUE(ReplyOf(alice.Receive())->accepted);
    ASSERT_TRUE(ReplyOf(bob.Receive())->accepted);

    std::string error;
    const struct
    {
        const char* what;
        std::function<bool()> change;
        bool toAlice;
        bool toBob;
    } cases[] = {
        {"domain added",
         [&] { return m_store.AddDomain(MakeDomain("gamma.example.net", "alice"), error); }, true,
         false},
        {"domain removed", [&] { return m_store.RemoveDomain("beta.example.net", error); }, true,
         false},
        {"password", [&] { return m_store.SetPassword("alice", "n3w", error); }, true, false},
        {"another account", [&] { return m_store.AddAccount("carol", "pw", error); }, false, false},
    };
    const std::optional<std::string> relogin{ServerCodec::ReloginRequest()};
    for (const auto& c : cases) {
        ASSERT_TRUE(c.change()) << c.what << ": " << error;
        // One second is advanced because the server checks for admin changes once a second.
        m_clock.Advance(1000); // looked at once a second
        server.Poll(0);
        EXPECT_EQ(alice.Receive() == relogin, c.toAlice) << c.what;
        EXPECT_EQ(bob.Receive() == relogin, c.toBob) << c.what;
    }
    // Three admin relogins, one for each change that touched alice.
    EXPECT_EQ(server.Stats().adminRelogins, 3u);

    // A new offer is for everyone: each session is asked once, at its next heartbeat.
    ASSERT_TRUE(m_store.SetOffer({"3.10", "https://example.org/q", false}, error)) << error;
    m_clock.Advance(1000);
    server.Poll(0);
    // An offer changes nothing that is pushed at once; each session learns of it at its next
    // heartbeat.
    EXPECT_FALSE(bob.Receive()) << "not all at once";
    // Sessions() returns a snapshot, searched here for bob's key.
    const auto sessions = m_store.Sessions();
    const auto bobs = std::find_if(sessions.begin(), sessions.end(),
                                   [](const auto& session) { return session.account == "bob"; });
    ASSERT_NE(bobs, sessions.end());
    const std::optional<std::string> ack{ServerCodec::HeartbeatAck()};
    // bob's first heartbeat after the offer gets the relogin request, the next one an
    // acknowledgement, so each session is asked only once.
    for (const auto& expected : {relogin, ack}) {
        bob.Send(bobs->key, server.SecondPort());
        server.Poll(kAnswerWaitMs);
        EXPECT_EQ(bob.Receive(), expected);
    }
    // The fourth admin relogin is bob's; alice has sent no heartbeat since the offer.
    EXPECT_EQ(server.Stats().adminRelogins, 4u);
}

TEST_F(QeldTest, AClientLearnsOfAnAdminChangeByLoggingInAgain)
{
    LogIn();
    const std::string before = Key();
    std::string error;
    ASSERT_TRUE(m_store.AddDomain(MakeDomain("gamma.example.net", "alice"), error)) << error;
    // One second is enough for the server to see the new domain, answer the heartbeat with a
    // relogin request and have the engine start a login.
    Step(1000); // the request goes out, the client starts a login
    const SessionStatus status = Exchange();
    ASSERT_EQ(status.state, SessionState::Online);
    EXPECT_NE(Key(), before);
    // alpha, beta and the new gamma.
    EXPECT_EQ(status.domains.size(), 3u);
    EXPECT_EQ(m_store.FindDomain("alpha.example.net")->claimedBy, Key());
}

TEST(QeldChecks, PasswordChecksRunBesideTheHeartbeats)
{
    // At the real cost, a check takes tens of milliseconds: heartbeats must not wait for it.
    MemoryStore store;
    std::string error;
    ASSERT_TRUE(store.AddAccount("carol", "c0rrect", error)) << error;
    ManualClock clock;
    QeldServer::Config config;
    config.listen = "127.0.0.1";
    config.mainPort = 0;
    config.secondPort = 0;
    // Room for one password check waiting; a login that finds no room is dropped without an answer
    // and counted as busy.
    config.checksWaiting = 1;
    QeldServer server(store, clock, config);
    ASSERT_TRUE(server.Open(error)) << error;

    RawPeer carol("127.0.0.31");
    carol.Send(LoginDatagram("carol", "c0rrect"), server.MainPort());
    server.Poll(5000);
    const auto first = ReplyOf(carol.Receive());
    ASSERT_TRUE(first && first->accepted);

    RawPeer guesser("127.0.0.32");
    RawPeer other("127.0.0.33");
    guesser.Send(LoginDatagram("carol", "guess"), server.MainPort());
    // The resend joins the check already under way instead of starting another.
    guesser.Send(LoginDatagram("carol", "guess"), server.MainPort()); // a resend: one check
    // dave's login finds no room, whether or not the account exists.
    other.Send(LoginDatagram("dave", "guess"), server.MainPort());
    carol.Send(first->key, server.SecondPort());
    // Poll(0) handles what has already arrived: the heartbeat is acknowledged while the check is
    // still running.
    server.Poll(0);
    EXPECT_EQ(carol.Receive(), std::string(ServerCodec::HeartbeatAck())) << "while checking";
    EXPECT_FALSE(guesser.Receive()) << "its check is under way";
    EXPECT_FALSE(other.Receive()) << "no room: its client sends again";
    EXPECT_EQ(server.Stats().busy, 1u);
    // This poll waits for the running check to finish and sends its one refusal.
    server.Poll(5000);
    const auto refused = ReplyOf(guesser.Receive());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCode, QeldServer::kRefusedCode);
    EXPECT_FALSE(guesser.Receive()) << "one answer for the request and its resend";

    // A password this server verified before is answered in the same round, from the cache.
    carol.Send(LoginDatagram("carol", "c0rrect", {}, first->key), server.MainPort());
    // Poll(0) is enough because the verified password is answered from the cache without a new
    // check.
    server.Poll(0);
    const auto again = ReplyOf(carol.Receive());
    ASSERT_TRUE(again && again->accepted);
    EXPECT_NE(again->key, first->key);
}

TEST_F(QeldTest, OfflineNoticeEndsTheSessionAtOnce)
{
    LogIn();
    const std::string key = Key();
    m_changes.clear();
    // From another address the notice changes nothing.
    RawPeer stranger("127.0.0.5");
    char offline[DdnsCodec::kOfflineBufferSize];
    stranger.Send({offline, DdnsCodec().BuildOfflineRequest(key, offline)}, Server().MainPort());
    Server().Poll(kAnswerWaitMs);
    EXPECT_TRUE(m_store.FindSession(key));

    m_engine.Logout();
    Server().Poll(kAnswerWaitMs);
    EXPECT_FALSE(m_store.FindSession(key));
    const auto alpha = m_store.FindDomain("alpha.example.net");
    EXPECT_FALSE(alpha->live);
    EXPECT_EQ(m_changes, std::vector<std::string>{"alpha.example.net"});
    // By default an ended domain keeps answering its last address; the static overload with
    // Withdraw gives no address.
    EXPECT_EQ(Server().AnswerFor(*alpha), "127.0.0.1") << "kept by default";
    EXPECT_EQ(QeldServer::AnswerFor(*alpha, QeldServer::EndedDomains::Withdraw), "");
}

TEST_F(QeldTest, FiveSilentSpansEndTheSession)
{
    RawPeer client("127.0.0.6");
    client.Send(LoginDatagram("bob", "hunter2", {"bob.example.org"}), Server().MainPort());
    Server().Poll(kAnswerWaitMs);
    const auto reply = ReplyOf(client.Receive());
    ASSERT_TRUE(reply && reply->accepted);
    // The egress is the source address the login came from.
    EXPECT_EQ(reply->egress, "127.0.0.6");
    const struct
    {
        std::uint32_t advance;
        bool alive;
    } steps[] = {{kSpan, true}, {3 * kSpan, true}, {kSpan, true}, {1, false}};
    for (const auto& s : steps) {
        m_clock.Advance(s.advance);
        Server().Poll(0);
        EXPECT_EQ(m_store.FindSession(reply->key).has_value(), s.alive);
    }
    EXPECT_FALSE(m_store.FindDomain("bob.example.org")->live);
    EXPECT_EQ(m_changes.back(), "bob.example.org");

    // The key is unknown now: a late heartbeat is asked to log in again.
    client.Send(reply->key, Server().SecondPort());
    // The key is gone from the store, so the heartbeat is treated as unknown.
    Server().Poll(kAnswerWaitMs);
    EXPECT_EQ(client.Receive(), std::string(ServerCodec::ReloginRequest()));
}

// The client's machine sleeps an hour: on waking it logs in again at once, and the server
// keeps the one new session, not the silent old one beside it.
TEST_F(QeldTest, ClientWakingAfterAnHourHasOneSessionAgain)
{
    LogIn();
    // One heartbeat after the login, so the old session has been in use before the sleep.
    Step(kSpan);
    const std::string oldKey = Key();
    // An hour and ten seconds: the engine's overdue tick logs in again instead of sending a
    // heartbeat.
    m_clock.Advance(3600000 + 10000);
    Exchange(); // the overdue tick logs in again; the server takes it and ends the old one
    ASSERT_EQ(Exchange().state, SessionState::Online);
    EXPECT_NE(Key(), oldKey);
    // The reset between the two successes shows the engine dropped its session before logging in
    // again.
    EXPECT_EQ(m_observer.Events(),
              (std::vector<std::string>{"succeeded:" + oldKey, "reset", "succeeded:" + Key()}));
    const auto sessions = m_store.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].key, Key());
    // The server ended one session, the old one, when the new login came.
    EXPECT_EQ(Server().Stats().ended, 1u);
    EXPECT_EQ(m_store.FindDomain("alpha.example.net")->claimedBy, Key());
}

// The server's own host sleeps: the sessions silent all that time end at the first look
// (weeks too, though the clock's difference then passes half its wrap), a limit on failed
// logins has run out, and each machine's next heartbeat brings it back.
TEST_F(QeldTest, AfterItsHostSleptTheServerEndsTheSilentSessionsAndTheyReturn)
{
    QeldServer::Config config;
    // Two failures from one source reach the limit, which the guesser hits on its third attempt.
    config.failuresPerSource = 2;
    QeldServer& server = Server(config);
    const auto attempt = [&](RawPeer& peer, const std::string& password, const std::string& key) {
        peer.Send(LoginDatagram("alice", password, {}, key), server.MainPort());
        server.Poll(100);
        return ReplyOf(peer.Receive());
    };
    const struct
    {
        const char* name;
        std::uint32_t asleep;
    } cases[] = {{"an hour", 3600000u}, {"thirty days", 30u * 86400000u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt in each case; the sockets close at the end of the iteration, so the same
        // addresses can be bound again.
        RawPeer machines[] = {RawPeer("127.0.0.21"), RawPeer("127.0.0.22"), RawPeer("127.0.0.23")};
        std::vector<std::string> keys;
        for (auto& machine : machines) {
            const auto reply = attempt(machine, "s3cret", "");
            ASSERT_TRUE(reply && reply->accepted);
            keys.push_back(reply->key);
        }
        RawPeer guesser("127.0.0.29");
        for (int i = 0; i < 2; ++i)
            attempt(guesser, "guess", "");
        ASSERT_EQ(attempt(guesser, "s3cret", "")->errorCode, QeldServer::kLimitedCode);
        // Taken before the sleep, so the check below counts only the sessions the sleep ended.
        const std::uint64_t ended = server.Stats().ended;

        m_clock.Advance(c.asleep);
        server.Poll(0);
        EXPECT_EQ(server.Stats().ended, ended + 3);
        EXPECT_TRUE(m_store.Sessions().empty());

        for (size_t i = 0; i < 3; ++i) {
            // Each old key now gets a relogin request, and the login that follows with that key is
            // accepted.
            machines[i].Send(keys[i], server.SecondPort());
            server.Poll(100);
            EXPECT_EQ(machines[i].Receive(), std::string(ServerCodec::ReloginRequest()));
            const auto again = attempt(machines[i], "s3cret", keys[i]);
            ASSERT_TRUE(again && again->accepted);
        }
        EXPECT_EQ(m_store.Sessions().size(), 3u);
        const auto guessed = attempt(guesser, "s3cret", "");
        ASSERT_TRUE(guessed);
        // The sleep also passed the failure window, so the guesser's source is no longer limited.
        EXPECT_TRUE(guessed->accepted) << "the failures were long ago";

        // Ends them for the next case.
        m_clock.Advance(6 * kSpan);
        server.Poll(0);
        ASSERT_TRUE(m_store.Sessions().empty());
    }
}

TEST(QeldRules, EndedDomainsAreKeptOrWithdrawn)
{
    const struct
    {
        QeldServer::EndedDomains rule;
        std::string answer;
    } cases[] = {{QeldServer::EndedDomains::Keep, "127.0.0.14"},
                 {QeldServer::EndedDomains::Withdraw, ""}};
    for (const auto& c : cases) {
        // A new store and server for each rule, so no session or claim is carried from one rule to
        // the other.
        MemoryStore store(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
        std::string error;
        ASSERT_TRUE(store.AddAccount("alice", "s3cret", error));
        ASSERT_TRUE(store.AddDomain(MakeDomain("alpha.example.net", "alice"), error));
        ManualClock clock;
        QeldServer::Config config;
        config.listen = "127.0.0.1";
        config.mainPort = 0;
        config.secondPort = 0;
        // The rule decides what AnswerFor gives for a domain once its session has ended.
        config.endedDomains = c.rule;
        QeldServer server(store, clock, config);
        ASSERT_TRUE(server.Open(error)) << error;
        std::vector<std::string> changes;
        server.SetChangeCallback([&](const std::string& d) { changes.push_back(d); });

        RawPeer client("127.0.0.14");
        client.Send(LoginDatagram("alice", "s3cret", {"alpha.example.net"}), server.MainPort());
        server.Poll(kAnswerWaitMs);
        const auto reply = ReplyOf(client.Receive());
        ASSERT_TRUE(reply && reply->accepted);
        EXPECT_EQ(server.AnswerFor(*store.FindDomain("alpha.example.net")), "127.0.0.14");

        char offline[DdnsCodec::kOfflineBufferSize];
        client.Send({offline, DdnsCodec().BuildOfflineRequest(reply->key, offline)},
                    server.MainPort());
        server.Poll(kAnswerWaitMs);
        EXPECT_EQ(server.AnswerFor(*store.FindDomain("alpha.example.net")), c.answer);
        // One change when the login claimed alpha and one when the offline notice ended it, under
        // either rule.
        EXPECT_EQ(changes, (std::vector<std::string>{"alpha.example.net", "alpha.example.net"}))
            << "claimed, then ended";
    }
}

TEST_F(QeldTest, FailedLoginsAreLimitedWithTheText)
{
    QeldServer::Config config;
    // Three failures per source and five per account, within the default failureWindowMs.
    config.failuresPerSource = 3;
    config.failuresPerAccount = 5;
    QeldServer& server = Server(config);
    const auto attempt = [&](RawPeer& peer, const std::string& user, const std::string& password) {
        peer.Send(LoginDatagram(user, password), server.MainPort());
        server.Poll(kAnswerWaitMs);
        return ReplyOf(peer.Receive());
    };
    RawPeer one("127.0.0.7");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt(one, "alice", "guess")->errorCode, QeldServer::kRefusedCode);
    const auto limited = attempt(one, "alice", "s3cret");
    ASSERT_TRUE(limited);
    // The fourth attempt from this source is limited before its password is looked at.
    EXPECT_FALSE(limited->accepted) << "even the right password, once limited";
    EXPECT_EQ(limited->errorCode, QeldServer::kLimitedCode);
    EXPECT_EQ(limited->msg, QeldServer::kLimitedText);

    // The account too, from anywhere: two more failures from elsewhere reach its limit.
    RawPeer two("127.0.0.8");
    // Five failures on alice so far: three from one, two from two.
    EXPECT_EQ(attempt(two, "alice", "guess")->errorCode, QeldServer::kRefusedCode);
    EXPECT_EQ(attempt(two, "alice", "guess")->errorCode, QeldServer::kRefusedCode);
    EXPECT_EQ(attempt(two, "alice", "s3cret")->errorCode, QeldServer::kLimitedCode);
    // The limit is per account and per source; bob from the same source is not limited by alice's
    // failures.
    EXPECT_TRUE(attempt(two, "bob", "hunter2")->accepted) << "another account is not limited";

    // Advances exactly one window, after which the earlier failures no longer count.
    m_clock.Advance(config.failureWindowMs);
    EXPECT_TRUE(attempt(one, "alice", "s3cret")->accepted) << "the window has passed";
}

TEST_F(QeldTest, MalformedAndOversizedDatagramsGetNoAnswer)
{
    QeldServer& server = Server();
    // A sealed login whose inner list names no account.
    const std::string sealedNoAccount = "\x01"
                                        "C=1\x01"
                                        "Data=" +
                                        EncryptData("\x01OS=WinNT\x01") + "\x01";
    std::string oversized = LoginDatagram("alice", "s3cret");
    // The padding goes in before the last byte, so the datagram still ends as a login does, but is
    // more than kMaxDatagram long.
    oversized.insert(oversized.size() - 1, std::string(QeldServer::kMaxDatagram, 'a'));
    const struct
    {
        const char* what;
        std::string bytes;
        bool secondPort;
    } cases[] = {
        {"empty", "", false},
        {"junk", "hello world", false},
        {"command 2 from a client",
         "\x01"
         "C=2\x01",
         false},
        {"login without Data",
         "\x01"
         "C=1\x01",
         false},
        {"Data outside the alphabet",
         "\x01"
         "C=1\x01"
         "Data=!!!!\x01",
         false},
        {"sealed without an account", sealedNoAccount, false},
        {"oversized login", oversized, false},
        {"offline for no session",
         "\x01"
         "C=5\x01"
         "K=abcdefgh\x01",
         false},
        {"heartbeat longer than a key", std::string(33, 'k'), true},
        {"heartbeat with a separator",
         "abc\x01"
         "defgh",
         true},
        {"empty heartbeat", "", true},
    };
    RawPeer peer("127.0.0.10");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case goes to the main port or to the heartbeat port, as its flag says.
        peer.Send(c.bytes, c.secondPort ? server.SecondPort() : server.MainPort());
        server.Poll(kAnswerWaitMs);
        EXPECT_EQ(peer.Receive(), std::nullopt);
    }
    // Every case is counted once as dropped.
    EXPECT_EQ(server.Stats().dropped, std::size(cases));
}

TEST_F(QeldTest, NoRefusalIsLargerThanItsRequest)
{
    QeldServer& server = Server();
    RawPeer peer("127.0.0.11");
    // The smallest request that names an account: its inner list holds nothing else.
    KeyValueMap inner;
    inner["UserName"] = "x";
    KeyValueMap outer;
    outer["C"] = "1";
    // The inner list is sealed as a client seals it, so the server gets as far as the account
    // name.
    outer["Data"] = EncryptData(inner.Serialize("\x01", "="));
    const std::string tiny = outer.Serialize("\x01", "=");
    for (const std::string& request : {tiny, LoginDatagram("alice", "nope")}) {
        peer.Send(request, server.MainPort());
        server.Poll(kAnswerWaitMs);
        const auto answer = peer.Receive();
        if (answer) {
            // When there is an answer it must be no larger than the request; the tiny request may
            // also get none.
            EXPECT_LE(answer->size(), request.size());
        }
    }
    // The ordinary client's refusal does carry the text.
    peer.Send(LoginDatagram("alice", "nope"), server.MainPort());
    server.Poll(kAnswerWaitMs);
    const auto refused = ReplyOf(peer.Receive());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->msg, QeldServer::kRefusedText);
}

} // namespace

namespace {

std::string DigA(const DnsResponder& dns, const std::string& name)
{
    // Without +short, so the status line (NXDOMAIN, REFUSED) can be checked as well as the
    // records.
    return RunDig("@127.0.0.1 -p " + std::to_string(dns.Port()) + " " + name + " A").output;
}

} // namespace

// The DNS answers follow the sessions: a login points the domain at the egress address, a
// move follows, and an admin's removal withdraws it within a second.
TEST_F(QeldTest, DnsAnswersFollowTheSessions)
{
    if (!HaveProgram("kdig"))
        GTEST_SKIP() << "kdig (knot-dnsutils) is not installed";
    DnsResponder::Config config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.zones = {"example.net"};
    DnsResponder dns(config);
    std::string error;
    ASSERT_TRUE(dns.Start(error)) << error;
    // DnsFeed takes its records from the store and the server; Resync loads what holds before any
    // login.
    DnsFeed feed(m_store, Server(), dns);
    feed.Resync();
    // Replaces the fixture's callback, so from here on changes go to the feed and m_changes stays
    // as it was.
    Server().SetChangeCallback([&feed](const std::string& name) { feed.Changed(name); });
    Server().SetAdminChangeCallback([&feed] { feed.Resync(); });
    EXPECT_NE(DigA(dns, "alpha.example.net").find("status: NXDOMAIN"), std::string::npos)
        << "nothing claimed it yet";

    LogIn();
    EXPECT_TRUE(
        std::regex_search(DigA(dns, "Alpha.Example.NET"), std::regex(R"(IN\s+A\s+127\.0\.0\.1)")));
    EXPECT_NE(DigA(dns, "bob.example.org").find("status: REFUSED"), std::string::npos)
        << "outside the zone";

    RawPeer moved("127.0.0.2");
    ASSERT_TRUE(moved.Ok());
    // The same descriptor swap as in the rebinding case, so the next heartbeat moves alpha to
    // 127.0.0.2.
    ASSERT_GE(dup2(moved.Fd(), m_engine.Socket().Handle()), 0);
    m_engine.Loop().Wake();
    Step(kSpan);
    EXPECT_TRUE(
        std::regex_search(DigA(dns, "alpha.example.net"), std::regex(R"(IN\s+A\s+127\.0\.0\.2)")));

    ASSERT_TRUE(m_store.RemoveDomain("alpha.example.net", error)) << error;
    // One second lets the server see the removal; the admin-change callback resyncs the feed and
    // the name goes.
    Step(1000);
    EXPECT_NE(DigA(dns, "alpha.example.net").find("status: NXDOMAIN"), std::string::npos);
}
