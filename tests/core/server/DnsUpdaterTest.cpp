#include "server/DnsUpdater.h"
#include "tests/core/server/DnsTestTools.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "cWVsZC10ZXN0LWtleS10aGlydHktdHdvLWJ5dGVzLSE=";
constexpr const char* kZone = "dyn.example.test";

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// knotd as the test's child on a loopback port, serving one zone that accepts updates
// signed with the test's key.
class KnotServer
{
public:
    bool Start(std::string& why)
    {
        if (!HaveProgram("knotd")) {
            why = "knotd (knot) is not installed";
            return false;
        }
        char tmpl[] = "/tmp/qeld-knot-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        m_dir = tmpl;
        m_port = FreePort();
        fs::create_directories(m_dir / "db");
        std::ofstream(m_dir / (std::string(kZone) + ".zone"))
            << "$ORIGIN " << kZone << ".\n$TTL 60\n"
            << "@ SOA ns1.example.test. hostmaster.example.test. 1 3600 600 604800 60\n"
            << "@ NS ns1.example.test.\n";
        const std::string dir = m_dir.string();
        std::ofstream(m_dir / "knot.conf")
            << "server:\n    rundir: \"" << dir << "\"\n    listen: 127.0.0.1@" << m_port << "\n"
            << "log:\n  - target: stderr\n    any: warning\n"
            << "database:\n    storage: \"" << dir << "/db\"\n"
            << "control:\n    listen: \"" << dir << "/knot.sock\"\n"
            << "key:\n  - id: qeld-key\n    algorithm: hmac-sha256\n    secret: " << kSecret << "\n"
            << "acl:\n  - id: updates\n    key: qeld-key\n    action: update\n"
            << "template:\n  - id: default\n    storage: \"" << dir << "\"\n    zonefile-sync: -1\n"
            << "zone:\n  - domain: " << kZone << "\n    file: \"" << kZone
            << ".zone\"\n    acl: updates\n";
        m_pid = fork();
        if (m_pid == 0) {
            const std::string conf = dir + "/knot.conf";
            execlp("knotd", "knotd", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready when it answers for the zone; bounded by count, each try by kdig's timeout.
        for (int i = 0; i < 50; ++i) {
            if (Serial() > 0)
                return true;
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                why = "knotd ended at start";
                return false;
            }
            usleep(100 * 1000); // waiting for a process to come up, not timing a behaviour
        }
        why = "knotd did not answer";
        return false;
    }

    ~KnotServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    int Port() const { return m_port; }

    DigResult Dig(const std::string& args) const
    {
        return RunDig("@127.0.0.1 -p " + std::to_string(m_port) + " +tcp " + args);
    }

    long Serial() const
    {
        const DigResult dig = Dig(std::string(kZone) + " SOA +short");
        std::smatch m;
        static const std::regex soa(R"(^\S+ \S+ (\d+) )");
        if (dig.exitCode != 0 || !std::regex_search(dig.output, m, soa))
            return 0;
        return std::stol(m[1]);
    }

    std::string AddressOf(const std::string& name) const
    {
        const DigResult dig = Dig(name + " A +noall +answer");
        std::smatch m;
        static const std::regex a(R"((\d+)\s+IN\s+A\s+(\S+))");
        if (!std::regex_search(dig.output, m, a))
            return "";
        return m[1].str() + " " + m[2].str();
    }

private:
    fs::path m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

DnsUpdater::Config UpdaterConfig(ManualClock& clock, int port)
{
    DnsUpdater::Config c;
    c.server = "127.0.0.1";
    c.port = port;
    c.zone = kZone;
    c.keyName = "qeld-key";
    c.keySecret = kSecret;
    c.clock = &clock;
    return c;
}

TEST(DnsUpdaterTest, RecordAppearsChangesAndDisappearsOnKnot)
{
    KnotServer knot;
    std::string why;
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    ManualClock clock(1000);
    DnsUpdater updater(UpdaterConfig(clock, knot.Port()));
    const long serial = knot.Serial();

    updater.SetAddress("Alice.dyn.example.test", "192.0.2.1");
    updater.SetAddress("bob.dyn.example.test", "192.0.2.2");
    updater.SetAddress("eve.example.com", "192.0.2.66"); // not in the zone: left out
    EXPECT_FALSE(updater.Tick());                        // still collecting
    clock.Advance(999);
    EXPECT_FALSE(updater.Tick());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "");
    clock.Advance(1);
    EXPECT_TRUE(updater.Tick());
    EXPECT_EQ(updater.UpdatesSent(), 1);
    EXPECT_FALSE(updater.Pending());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "60 192.0.2.1");
    EXPECT_EQ(knot.AddressOf("bob.dyn.example.test"), "60 192.0.2.2");
    EXPECT_EQ(knot.Serial(), serial + 1); // both names in one message

    // Only changes are sent.
    updater.SetAddress("alice.dyn.example.test", "192.0.2.1");
    EXPECT_FALSE(updater.Pending());
    clock.Advance(5000);
    EXPECT_FALSE(updater.Tick());
    EXPECT_EQ(updater.UpdatesSent(), 1);

    updater.SetAddress("alice.dyn.example.test", "198.51.100.9");
    clock.Advance(1000);
    EXPECT_TRUE(updater.Tick());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "60 198.51.100.9");

    updater.Withdraw("alice.dyn.example.test");
    clock.Advance(1000);
    EXPECT_TRUE(updater.Tick());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "");
    EXPECT_EQ(knot.AddressOf("bob.dyn.example.test"), "60 192.0.2.2");
    EXPECT_EQ(updater.UpdatesSent(), 3);
}

TEST(DnsUpdaterTest, FailedUpdatesAreRetriedWithGrowingBackoff)
{
    KnotServer knot;
    std::string why;
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    struct Case
    {
        const char* what;
        bool wrongKey;
        bool closedPort;
    };
    const Case cases[] = {{"a key the server does not know", true, false},
                          {"no server on the port", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock(1000);
        DnsUpdater::Config config = UpdaterConfig(clock, c.closedPort ? FreePort() : knot.Port());
        if (c.wrongKey)
            config.keySecret = "d3Jvbmcta2V5LXRoaXJ0eS10d28tYnl0ZXMtbG9uZyE=";
        config.firstRetryMs = 1000;
        config.maxRetryMs = 4000;
        DnsUpdater updater(config);
        updater.SetAddress("carol.dyn.example.test", "192.0.2.3");
        clock.Advance(1000);
        EXPECT_FALSE(updater.Tick());
        EXPECT_EQ(updater.Failures(), 1);
        // Waits 1, 2, 4, then 4 s between attempts.
        for (std::uint32_t wait : {1000u, 2000u, 4000u, 4000u}) {
            clock.Advance(wait - 1);
            EXPECT_FALSE(updater.Tick());
            const int failures = updater.Failures();
            clock.Advance(1);
            EXPECT_FALSE(updater.Tick());
            EXPECT_EQ(updater.Failures(), failures + 1) << "after " << wait;
        }
        EXPECT_TRUE(updater.Pending());
        EXPECT_EQ(updater.UpdatesSent(), 0);
    }
    EXPECT_EQ(knot.AddressOf("carol.dyn.example.test"), "");
}

} // namespace
