// The headless client against qeld, both as real processes, with qeldctl setting up the
// account and kdig asking qeld's DNS. Everything runs in a network namespace of the test's
// own that holds nothing but loopback: the client's built-in servers are names that never
// resolve, and neither their lookups nor any datagram leave the machine. That needs root;
// elsewhere the cases are skipped.
//
// The fixture is meant to grow: a case starts one or more qelds (each on its own loopback
// address with the same ports), points the client at one and reads what happened from
// qeld's log, qeldctl, the client's log, its --status and kdig.
#include "config/ClientSettings.h"
#include "server/QeldServer.h"
#include "tests/core/server/DnsTestTools.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackNamespace.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr char kZone[] = "home.example";
constexpr char kDomain[] = "alice.home.example";
constexpr char kAccount[] = "alice";
constexpr char kPassword[] = "pw-alice";
// Not the defaults of either side: the client must take both from its settings.
constexpr int kMainPort = 19994;
constexpr int kSecondPort = 19993;
constexpr int kDnsPort = 5353;
constexpr auto kSpan = 1000ms; // qeld's report span, the client's heartbeat interval

// What the client logs.
constexpr char kLoggedIn[] = "登录成功";
constexpr char kAcknowledged[] = "收到服务器的心跳应答";
constexpr char kRedirected[] = "使用服务器端返回的登录地址重新登录";
constexpr char kAskedToRelogin[] = "收到服务器的重登陆请求";

// Whether what holds before the deadline; asked every 10 ms.
bool WaitUntil(const std::function<bool()>& what, std::chrono::milliseconds deadline)
{
    const auto until = SteadyClock::now() + deadline;
    for (;;) {
        if (what())
            return true;
        if (SteadyClock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t MsSince(SteadyClock::time_point start, SteadyClock::time_point end)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

class QeldProcessTest : public ::testing::Test
{
protected:
    // One qeld: all its ports on its own loopback address, its state in its own folder, its
    // log lines (--foreground) in a file per start.
    struct Qeld
    {
        std::string address;
        std::string stateDir;
        std::string config; // a --config file, or empty
        std::string log;    // the stderr of the current start
        int starts = 0;
        test::ChildProcess process;

        std::string Log() const { return test::ReadFile(log); }
        bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
    };

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a loopback-only network namespace, where the "
                            "client's built-in servers stay unresolved; runs in CI";
        if (!HaveProgram("kdig"))
            GTEST_SKIP() << "kdig (knot-dnsutils, scripts/deps-test) is not installed";
        if (const char* home = std::getenv("QELCLIENT_HOME"))
            m_oldHome = home;
        // The client's settings and log go to the test's folder.
        setenv("QELCLIENT_HOME", m_dir.Path().c_str(), 1);
        m_homeSet = true;
        ASSERT_TRUE(m_net.Enter()) << "no network namespace of our own";
    }

    void TearDown() override
    {
        m_client.Kill();
        for (Qeld& qeld : m_qelds)
            qeld.process.Kill();
        if (m_homeSet) {
            if (m_oldHome)
                setenv("QELCLIENT_HOME", m_oldHome->c_str(), 1);
            else
                unsetenv("QELCLIENT_HOME");
        }
    }

    // A qeld on address, with the account and its domain, started; configLines go to a
    // --config file. Fails the test when it does not come up.
    Qeld& StartQeld(const std::string& address, const std::string& configLines = "")
    {
        Qeld& qeld = m_qelds.emplace_back();
        qeld.address = address;
        qeld.stateDir = m_dir.File("state-" + address);
        if (!configLines.empty()) {
            qeld.config = m_dir.File("qeld-" + address + ".toml");
            test::WriteFile(qeld.config, configLines);
        }
        const test::Outcome added =
            Ctl(qeld, {"account", "add", kAccount}, std::string(kPassword) + "\n");
        EXPECT_EQ(added.code, 0) << added.err;
        const test::Outcome domain = Ctl(qeld, {"domain", "add", kAccount, kDomain});
        EXPECT_EQ(domain.code, 0) << domain.err;
        Start(qeld);
        return qeld;
    }

    // Starts qeld on its state as it stands, and waits until it serves.
    void Start(Qeld& qeld)
    {
        qeld.log =
            m_dir.File("qeld-" + qeld.address + "-" + std::to_string(++qeld.starts) + ".err");
        std::vector<std::string> argv = {QELD_EXE,
                                         "--state-dir",
                                         qeld.stateDir,
                                         "--listen",
                                         qeld.address,
                                         "--main-port",
                                         std::to_string(kMainPort),
                                         "--second-port",
                                         std::to_string(kSecondPort),
                                         "--span-ms",
                                         std::to_string(kSpan.count()),
                                         "--dns",
                                         qeld.address + ":" + std::to_string(kDnsPort),
                                         "--zone",
                                         kZone,
                                         "--foreground"};
        if (!qeld.config.empty())
            argv.insert(argv.end(), {"--config", qeld.config});
        ASSERT_TRUE(qeld.process.Start(argv, "", "", qeld.log));
        ASSERT_TRUE(WaitUntil([&] { return qeld.Logged("listening on"); }, 5s)) << qeld.Log();
    }

    // Ends qeld as a service manager does.
    void Stop(Qeld& qeld)
    {
        qeld.process.Signal(SIGTERM);
        EXPECT_TRUE(test::ExitedWith(qeld.process.Wait(5s), 0)) << qeld.Log();
    }

    test::Outcome Ctl(const Qeld& qeld, std::vector<std::string> args,
                      const std::string& input = "")
    {
        args.insert(args.begin(), {QELDCTL_EXE, "--state-dir", qeld.stateDir});
        return test::RunToEnd(args, input, m_dir.Path(), 20s, "qeldctl");
    }

    // qeldctl's sessions --json.
    Json Sessions(const Qeld& qeld)
    {
        const test::Outcome outcome = Ctl(qeld, {"sessions", "--json"});
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        return Json::parse(outcome.out, nullptr, false);
    }

    // kdig's answer for the name's A record from qeld's DNS, "" for none.
    std::string Dig(const Qeld& qeld, const std::string& name)
    {
        std::string answer = RunDig("@" + qeld.address + " -p " + std::to_string(kDnsPort) +
                                    " +short " + name + " A")
                                 .output;
        while (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    }

    // The client's command line, run to its end.
    test::Outcome Client(std::vector<std::string> args, const std::string& input = "",
                         std::chrono::milliseconds limit = 10s)
    {
        args.insert(args.begin(), QEL_CLIENT_HEADLESS_EXE);
        return test::RunToEnd(args, input, m_dir.Path(), limit, "client-tool");
    }

    // Points the client at the qeld on server as a user does: the account and the login
    // port on the command line, then the heartbeat port and the domain in the settings
    // (the command line has no option for them; the domain list window writes them).
    void ConfigureClient(const std::string& server, const std::string& password = kPassword)
    {
        const test::Outcome account = Client({"--set-account", kAccount}, password + "\n");
        ASSERT_EQ(account.code, 0) << account.err;
        const test::Outcome servers =
            Client({"--set-server", server + ":" + std::to_string(kMainPort)});
        ASSERT_EQ(servers.code, 0) << servers.err;
        ClientSettings settings(m_dir.File("qelclient.dat"));
        ASSERT_TRUE(settings.Load());
        settings.SetAssPort(kSecondPort);
        settings.SetDomains({kDomain});
        ASSERT_TRUE(settings.Save());
    }

    // Starts the client, logging in at once.
    void StartClient()
    {
        ASSERT_TRUE(m_client.Start({QEL_CLIENT_HEADLESS_EXE, "-up"}, "", m_dir.File("client.out"),
                                   m_dir.File("client.err")));
    }

    // Configures and starts the client against server and waits until it is online.
    Json BringOnline(const std::string& server)
    {
        ConfigureClient(server);
        StartClient();
        return StatusOnceIn("online", 10s);
    }

    Json Status()
    {
        const test::Outcome outcome = Client({"--status", "--json"});
        return Json::parse(outcome.out, nullptr, false);
    }

    Json StatusOnceIn(const std::string& state, std::chrono::milliseconds deadline)
    {
        Json status;
        if (WaitUntil(
                [&] {
                    status = Status();
                    return status.is_object() && status.value("state", "") == state;
                },
                deadline))
            return status;
        ADD_FAILURE() << "no state '" << state << "': " << status.dump() << "\n" << ClientLog();
        return {};
    }

    std::string ClientLog() const { return test::ReadFile(m_dir.File("qelclient.log")); }
    int ClientLogged(const std::string& text) const { return test::CountOf(ClientLog(), text); }

    test::TempDir m_dir;
    test::LoopbackNamespace m_net;
    std::list<Qeld> m_qelds; // stable addresses: cases hold references
    test::ChildProcess m_client;

private:
    std::optional<std::string> m_oldHome;
    bool m_homeSet = false;
};

TEST_F(QeldProcessTest, LoginHeartbeatsAndTheDnsAnswer)
{
    Qeld& qeld = StartQeld("127.0.0.1");
    Json status = BringOnline("127.0.0.1");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(status["account"], kAccount);
    EXPECT_EQ(status["server"], "127.0.0.1");
    EXPECT_EQ(status["egress"], "127.0.0.1");
    EXPECT_EQ(status["report_span_s"], 1.0);
    ASSERT_EQ(status["domains"].size(), 1u) << status.dump();
    EXPECT_EQ(status["domains"][0]["name"], kDomain);
    EXPECT_EQ(status["domains"][0]["resolves_here"], true);
    EXPECT_TRUE(qeld.Logged("login of alice from 127.0.0.1, session ")) << qeld.Log();

    // Heartbeats go out each span and are acknowledged.
    ASSERT_TRUE(WaitUntil([&] { return ClientLogged(kAcknowledged) >= 2; }, 4 * kSpan))
        << ClientLog();
    status = Status();
    EXPECT_EQ(status["state"], "online");
    EXPECT_LE(status["last_heartbeat_age_s"].get<int>(), 1) << status.dump();

    const Json sessions = Sessions(qeld);
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["account"], kAccount);
    EXPECT_EQ(sessions[0]["address"], "127.0.0.1");
    EXPECT_GT(sessions[0]["lastHeartbeatMs"].get<std::int64_t>(),
              sessions[0]["startedMs"].get<std::int64_t>());
    EXPECT_LT(WallMs() - sessions[0]["lastHeartbeatMs"].get<std::int64_t>(), 2 * kSpan.count());

    EXPECT_EQ(Dig(qeld, kDomain), status["egress"].get<std::string>());
    EXPECT_EQ(ClientLogged(kLoggedIn), 1);
}

// The client's datagrams start leaving from 127.0.0.2, as when a NAT picks a new outside
// address: source NAT in the namespace for everything toward qeld's ports.
TEST_F(QeldProcessTest, NatRebindingMovesTheRecord)
{
    if (!HaveProgram("nft"))
        GTEST_SKIP() << "nft (nftables, scripts/deps-test) is not installed";
    Qeld& qeld = StartQeld("127.0.0.1");
    BringOnline("127.0.0.1");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(Dig(qeld, kDomain), "127.0.0.1");
    Json sessions = Sessions(qeld);
    ASSERT_EQ(sessions.size(), 1u);
    const std::string key = sessions[0]["key"];
    const int acknowledged = ClientLogged(kAcknowledged);

    // Nothing in the fresh namespace tracked connections before this table: the client's
    // next datagram starts a tracked flow, which the rule translates, with no old entry to
    // flush.
    const std::string rules = "table ip rebind {\n"
                              "  chain postrouting {\n"
                              "    type nat hook postrouting priority srcnat; policy accept;\n"
                              "    ip saddr 127.0.0.1 ip daddr 127.0.0.1 udp dport { " +
                              std::to_string(kMainPort) + ", " + std::to_string(kSecondPort) +
                              " } snat to 127.0.0.2\n"
                              "  }\n"
                              "}\n";
    test::WriteFile(m_dir.File("rebind.nft"), rules);
    const test::Outcome nft =
        test::RunToEnd({"nft", "-f", m_dir.File("rebind.nft")}, "", m_dir.Path(), 10s, "nft");
    ASSERT_EQ(nft.code, 0) << nft.err;
    const auto rebound = SteadyClock::now();

    // While the old address is fresh the new one's heartbeats count as replays; once it
    // has been silent for a whole span, the next heartbeat moves the session.
    const std::string moves = "session " + key + " moves from 127.0.0.1 to 127.0.0.2";
    ASSERT_TRUE(WaitUntil([&] { return qeld.Logged(moves); }, 4 * kSpan)) << qeld.Log();
    const auto moved = SteadyClock::now();
    ASSERT_TRUE(WaitUntil([&] { return Dig(qeld, kDomain) == "127.0.0.2"; }, 3s))
        << Dig(qeld, kDomain);
    const auto answered = SteadyClock::now();
    std::cout << "[ measured ] the session moved " << MsSince(rebound, moved)
              << " ms after the rebinding; DNS answered the new address "
              << MsSince(moved, answered) << " ms after the heartbeat that moved it\n";
    RecordProperty("move_after_rebinding_ms", std::to_string(MsSince(rebound, moved)));
    RecordProperty("dns_after_move_ms", std::to_string(MsSince(moved, answered)));
    EXPECT_LT(MsSince(moved, answered), 1000);
    EXPECT_LT(MsSince(rebound, moved), 3 * kSpan.count());

    // The same session goes on from the new address, without a new login.
    ASSERT_TRUE(
        WaitUntil([&] { return ClientLogged(kAcknowledged) > acknowledged + 1; }, 4 * kSpan))
        << ClientLog();
    sessions = Sessions(qeld);
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["key"], key);
    EXPECT_EQ(sessions[0]["address"], "127.0.0.2");
    EXPECT_EQ(ClientLogged(kLoggedIn), 1) << ClientLog();
    EXPECT_EQ(Status()["state"], "online");
}

TEST_F(QeldProcessTest, OfflineNoticeEndsTheSessionAtOnce)
{
    Qeld& qeld = StartQeld("127.0.0.1");
    BringOnline("127.0.0.1");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(Sessions(qeld).size(), 1u);

    m_client.Signal(SIGTERM);
    ASSERT_TRUE(test::ExitedWith(m_client.Wait(5s), 0));
    // Far sooner than the five silent spans after which qeld would end it by itself.
    EXPECT_TRUE(WaitUntil([&] { return Sessions(qeld).empty(); }, 500ms)) << Sessions(qeld).dump();
    EXPECT_TRUE(qeld.Logged("ends: offline notice")) << qeld.Log();
}

TEST_F(QeldProcessTest, WrongPasswordIsRefused)
{
    Qeld& qeld = StartQeld("127.0.0.1");
    ConfigureClient("127.0.0.1", "not-the-password");
    ASSERT_FALSE(HasFailure());

    const test::Outcome check = Client({"--check"}, "", 15s);
    EXPECT_EQ(check.code, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("logging in as alice"), std::string::npos) << check.out;
    EXPECT_NE(check.err.find("refused: " + std::string(QeldServer::kRefusedText)),
              std::string::npos)
        << check.err;
    EXPECT_TRUE(qeld.Logged("login refused for alice from 127.0.0.1")) << qeld.Log();
    EXPECT_TRUE(Sessions(qeld).empty());
    EXPECT_EQ(Dig(qeld, kDomain), "");
}

// A qeld with redirect servers sends an accepted login there (code 7); the client logs in
// at the qeld the redirect names.
TEST_F(QeldProcessTest, RedirectSendsTheLoginToTheNamedServer)
{
    Qeld& named = StartQeld("127.0.0.2");
    Qeld& redirecting =
        StartQeld("127.0.0.1", "redirect1 = \"127.0.0.2\"\nredirect2 = \"127.0.0.2\"\n");
    const Json status = BringOnline("127.0.0.1");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(status["server"], "127.0.0.2");
    EXPECT_EQ(status["egress"], "127.0.0.1");
    EXPECT_TRUE(redirecting.Logged("login of alice from 127.0.0.1 sent to other servers"))
        << redirecting.Log();
    EXPECT_EQ(ClientLogged(kRedirected), 1) << ClientLog();

    EXPECT_TRUE(Sessions(redirecting).empty());
    const Json sessions = Sessions(named);
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["account"], kAccount);
    // The heartbeats go to the named qeld too.
    ASSERT_TRUE(WaitUntil([&] { return ClientLogged(kAcknowledged) >= 2; }, 4 * kSpan))
        << ClientLog();
    EXPECT_EQ(Dig(named, kDomain), "127.0.0.1");
    EXPECT_EQ(Dig(redirecting, kDomain), "");
}

// qeld stopped and started again on the same state under a live client: the session lives
// on from the store, and the new process acknowledges its heartbeats without a new login.
TEST_F(QeldProcessTest, RestartKeepsTheSession)
{
    Qeld& qeld = StartQeld("127.0.0.1");
    BringOnline("127.0.0.1");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitUntil([&] { return ClientLogged(kAcknowledged) >= 1; }, 3 * kSpan));
    Json sessions = Sessions(qeld);
    ASSERT_EQ(sessions.size(), 1u);
    const std::string key = sessions[0]["key"];

    Stop(qeld);
    const std::int64_t restartedMs = WallMs();
    Start(qeld);
    ASSERT_FALSE(HasFailure());
    const int acknowledged = ClientLogged(kAcknowledged);
    ASSERT_TRUE(
        WaitUntil([&] { return ClientLogged(kAcknowledged) >= acknowledged + 2; }, 4 * kSpan))
        << ClientLog();

    sessions = Sessions(qeld);
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["key"], key);
    EXPECT_GT(sessions[0]["lastHeartbeatMs"].get<std::int64_t>(), restartedMs);
    EXPECT_EQ(qeld.Log().find("login of"), std::string::npos) << qeld.Log();
    EXPECT_EQ(ClientLogged(kLoggedIn), 1) << ClientLog();
    EXPECT_EQ(Status()["state"], "online");
    EXPECT_EQ(Dig(qeld, kDomain), "127.0.0.1");
}

// An admin gives the account another domain while the client is online: within a second
// qeld asks the session to log in again, and the client's new login shows the domain.
TEST_F(QeldProcessTest, AdminChangeSendsARelogin)
{
    Qeld& qeld = StartQeld("127.0.0.1");
    BringOnline("127.0.0.1");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(ClientLogged(kAskedToRelogin), 0);

    const test::Outcome added = Ctl(qeld, {"domain", "add", kAccount, "more.home.example"});
    ASSERT_EQ(added.code, 0) << added.err;
    ASSERT_TRUE(WaitUntil([&] { return ClientLogged(kLoggedIn) == 2; }, 3s)) << ClientLog();
    EXPECT_EQ(ClientLogged(kAskedToRelogin), 1) << ClientLog();
    const Json status = StatusOnceIn("online", 5s);
    ASSERT_EQ(status["domains"].size(), 2u) << status.dump();
    EXPECT_EQ(status["domains"][0]["name"], kDomain);
    EXPECT_EQ(status["domains"][1]["name"], "more.home.example");
    EXPECT_TRUE(qeld.Logged("accounts changed: their sessions are asked to log in again"))
        << qeld.Log();
}

} // namespace
