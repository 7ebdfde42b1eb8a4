// The ping series against loopback and through a chain of network namespaces made by
// tests/support/netchain.
#include "tools/PingEngine.h"

#include "tests/support/NetChain.h"
#include "tests/support/TestGateway.h"
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One callback from PingEngine::Run: the kind of line and its text.
struct Line
{
    PingEngine::LineKind kind;
    std::string text;
};

struct Series
{
    // Run's result: true once the request loop was entered, false when the series ended before it.
    bool loopRan = false;
    std::vector<Line> lines;

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const Line& line : lines)
            texts.push_back(line.text);
        return texts;
    }
};

// Runs a whole series synchronously with a stop flag that is never set, collecting every line in
// order.
Series Ping(const std::string& host, std::uint32_t count)
{
    Series series;
    std::atomic<bool> stop{false};
    series.loopRan = PingEngine::Run(
        host, count,
        [&series](PingEngine::LineKind kind, const std::string& text) {
            series.lines.push_back({kind, text});
        },
        stop);
    return series;
}

const char kAdminNotice[] = "请以管理员身份运行本程序";

// Without an ICMP socket, the series gives the socket error line followed by this notice, so the
// tests that need a socket skip.
bool NoIcmpSocket(const Series& series)
{
    return series.lines.size() == 2 && series.lines[1].text == kAdminNotice;
}

// The header for a host given as an address, which appears both as the name and in brackets.
std::string Header(const std::string& address)
{
    return "Pinging " + address + " [" + address + "] with 32 bytes of data:";
}

// Checks the header and count numbered replies from address; the times, for more checks.
std::vector<long> ExpectReplies(const Series& series, const std::string& host,
                                const std::string& address, int count, int ttl)
{
    std::vector<long> times;
    EXPECT_TRUE(series.loopRan);
    EXPECT_EQ(series.lines.size(), static_cast<std::size_t>(count + 1))
        << ::testing::PrintToString(series.Texts());
    // On a wrong number of lines, the checks stop here with no times, so no index runs past the
    // lines.
    if (series.lines.size() != static_cast<std::size_t>(count + 1))
        return times;
    EXPECT_EQ(series.lines[0].kind, PingEngine::kHeader);
    EXPECT_EQ(series.lines[0].text,
              "Pinging " + host + " [" + address + "] with 32 bytes of data:");
    for (int i = 1; i <= count; ++i) {
        // Dots in the address are escaped so they match only dots; group 1 captures the time in
        // milliseconds.
        const std::regex reply("Reply\\[" + std::to_string(i) + "\\] from: " +
                               std::regex_replace(address, std::regex("\\."), "\\.") +
                               ": bytes=32 time=([0-9]+)ms TTL=" + std::to_string(ttl));
        std::smatch match;
        EXPECT_EQ(series.lines[i].kind, PingEngine::kReply);
        EXPECT_TRUE(std::regex_match(series.lines[i].text, match, reply)) << series.lines[i].text;
        // Only matched replies add a time, so callers can compare the number of times with count.
        if (!match.empty())
            times.push_back(std::stol(match[1]));
    }
    return times;
}

TEST(PingEngineTest, RequestLayoutAndCountersGrowPerRequest)
{
    unsigned char first[PingEngine::kRequestBytes];
    unsigned char second[PingEngine::kRequestBytes];
    // The second request is built right after the first, so its identifier and sequence are each
    // one higher. The casts compare in 16 bits, so a wrap from 0xFFFF to 0 also passes.
    PingEngine::BuildRequest(first, 0x12345678);
    PingEngine::BuildRequest(second, 7);

    // Type 8 with code 0 is an echo request.
    EXPECT_EQ(first[0], 8);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(first[8], 0);
    std::uint16_t id1, id2, seq1, seq2;
    std::memcpy(&id1, first + 4, 2);
    std::memcpy(&id2, second + 4, 2);
    std::memcpy(&seq1, first + 6, 2);
    std::memcpy(&seq2, second + 6, 2);
    EXPECT_EQ(static_cast<std::uint16_t>(id1 + 1), id2);
    EXPECT_EQ(static_cast<std::uint16_t>(seq1 + 1), seq2);
    // The tick is stored in host byte order at bytes 9 to 12, followed by 32 data bytes counting
    // up from 32 at byte 13.
    std::uint32_t tick;
    std::memcpy(&tick, first + 9, 4);
    EXPECT_EQ(tick, 0x12345678u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(first[13 + i], 32 + i) << i;
    // A correct checksum makes the whole message sum to zero.
    EXPECT_EQ(PingEngine::Checksum(first, sizeof first), 0);
    EXPECT_EQ(PingEngine::Checksum(second, sizeof second), 0);
}

TEST(PingEngineTest, ChecksumInNetworkByteOrder)
{
    struct Case
    {
        std::vector<unsigned char> data;
        unsigned char high, low;
    };
    // The result is read in memory order, high byte first. {0x01} pads to 0x0100, whose complement
    // is 0xFEFF. 0x0102 + 0x0300 = 0x0402 gives 0xFBFD. No data gives 0xFFFF. 0xFFFF + 0x0001 =
    // 0x10000 folds to 0x0001 and gives 0xFFFE.
    const Case cases[] = {
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x22, 0x0d}, // the RFC 1071 sum
        {{0x01}, 0xfe, 0xff},                                           // odd byte padded
        {{0x01, 0x02, 0x03}, 0xfb, 0xfd},
        {{}, 0xff, 0xff},
        {{0xff, 0xff, 0x00, 0x01}, 0xff, 0xfe}, // carry folded back
    };
    for (const Case& c : cases) {
        const std::uint16_t sum = PingEngine::Checksum(c.data.data(), c.data.size());
        unsigned char bytes[2];
        std::memcpy(bytes, &sum, 2);
        EXPECT_EQ(bytes[0], c.high) << ::testing::PrintToString(c.data);
        EXPECT_EQ(bytes[1], c.low) << ::testing::PrintToString(c.data);
    }
}

TEST(PingEngineTest, ParseReplyTakesOnlyTheReplyToThisRequest)
{
    unsigned char request[PingEngine::kRequestBytes];
    PingEngine::BuildRequest(request, 0x0badcafe);
    std::vector<unsigned char> reply(request, request + sizeof request);
    // The reply is the request with its type set to 0.
    reply[0] = 0; // echo reply
    // A raw socket delivers the IP header first. 0x46 gives a header of 6 words, 24 bytes, and
    // byte 8 holds the TTL, 57.
    std::vector<unsigned char> ip(24, 0);
    ip[0] = 0x46; // one word of options
    ip[8] = 57;
    const auto raw = [&](std::vector<unsigned char> icmp) {
        icmp.insert(icmp.begin(), ip.begin(), ip.end());
        return icmp;
    };
    // XOR flips bits of one reply byte; 8 at byte 0 turns type 0 back into 8, a request.
    const auto changed = [&](std::size_t at, unsigned char value) {
        std::vector<unsigned char> bytes = reply;
        bytes[at] ^= value;
        return bytes;
    };
    struct Case
    {
        const char* what;
        bool datagram;
        std::vector<unsigned char> bytes;
        bool taken;
    };
    // A ping socket delivers no IP header and may carry its own identifier, so only the raw path
    // checks the identifier; both paths check the sequence. A 12-byte reply stops before the
    // 4-byte tick at byte 9.
    const Case cases[] = {
        {"raw reply after IP options", false, raw(reply), true},
        {"kernel ping socket reply", true, reply, true},
        {"raw, another identifier", false, raw(changed(4, 1)), false},
        {"ping socket, its own identifier", true, changed(4, 1), true},
        {"another sequence", true, changed(6, 1), false},
        {"our own request", false, raw(changed(0, 8)), false},
        {"cut before the tick", true, std::vector<unsigned char>(reply.begin(), reply.begin() + 12),
         false},
        {"raw, IP header only", false, ip, false},
    };
    for (const Case& c : cases) {
        PingEngine::Reply parsed;
        EXPECT_EQ(
            PingEngine::ParseReply(c.datagram, c.bytes.data(), c.bytes.size(), request, parsed),
            c.taken)
            << c.what;
        if (c.taken) {
            EXPECT_EQ(parsed.sentTick, 0x0badcafeu) << c.what;
            // With no IP header, the TTL is left at 0.
            EXPECT_EQ(parsed.ttl, c.datagram ? 0 : 57) << c.what;
        }
    }
}

TEST(PingEngineTest, LoopbackGivesHeaderAndNumberedReplies)
{
    const Series series = Ping("127.0.0.1", 3);
    if (NoIcmpSocket(series))
        GTEST_SKIP() << "no ICMP socket for this user: " << series.lines[0].text;
    // Our own requests pass the raw socket too on loopback; they must not count as replies.
    ExpectReplies(series, "127.0.0.1", "127.0.0.1", 3, 64);
}

TEST(PingEngineTest, UnknownHostEndsBeforeTheLoop)
{
    const Series series = Ping("nonexistent.invalid", 2);
    if (NoIcmpSocket(series))
        GTEST_SKIP() << "no ICMP socket for this user: " << series.lines[0].text;
    // Resolution fails before any request, so the loop never runs and a notice is the only line.
    EXPECT_FALSE(series.loopRan);
    ASSERT_EQ(series.lines.size(), 1u) << ::testing::PrintToString(series.Texts());
    EXPECT_EQ(series.lines[0].kind, PingEngine::kNotice);
    EXPECT_EQ(series.lines[0].text, "Host not found: nonexistent.invalid");
}

TEST(PingEngineTest, StopEndsTheSeriesBeforeItsRequests)
{
    std::vector<std::string> texts;
    // With stop set before the call, the header still comes out, but no request is sent.
    std::atomic<bool> stop{true};
    PingEngine::Run(
        "127.0.0.1", 5,
        [&texts](PingEngine::LineKind, const std::string& text) { texts.push_back(text); }, stop);
    if (texts.size() == 2 && texts[1] == kAdminNotice)
        GTEST_SKIP() << "no ICMP socket for this user";
    EXPECT_EQ(texts, std::vector<std::string>{Header("127.0.0.1")});
}

TEST(PingEngineTest, StopDuringTheSeriesSendsNoFurtherRequest)
{
    std::vector<std::string> texts;
    std::atomic<bool> stop{false};
    PingEngine::Run(
        "127.0.0.1", 5,
        [&](PingEngine::LineKind kind, const std::string& text) {
            texts.push_back(text);
            // As a closing dialog does, during the pause after the first reply.
            if (kind == PingEngine::kReply)
                stop = true;
        },
        stop);
    if (texts.size() == 2 && texts[1] == kAdminNotice)
        GTEST_SKIP() << "no ICMP socket for this user";
    // Only the header and the first reply: the stop set in the callback is seen before the second
    // request.
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], Header("127.0.0.1"));
    EXPECT_TRUE(texts[1].starts_with("Reply[1] from: 127.0.0.1:")) << texts[1];
}

// The chain of namespaces, with the test thread moved into the client's.
class PingNetChainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without root, the fixture's tests are skipped before any namespace is made.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make network namespaces; runs in CI";
    }

    // The delay string is passed to NetChain's Up, empty for none. The result is a status code, 0
    // on success.
    int Up(const std::string& delay = "") { return m_chain.Up(delay); }

    void Sysctl(const std::string& node, const std::string& setting)
    {
        // Runs sysctl quietly in the named node's namespace.
        ASSERT_TRUE(m_chain.In(node, "sysctl -qw " + setting));
    }

    test::NetChain m_chain;
};

TEST_F(PingNetChainTest, RepliesCarryTheSourceAndTheTtlLeftAfterTheRouters)
{
    ASSERT_EQ(Up(), 0);
    struct Case
    {
        const char* address;
        int count;
        int ttl;
    };
    // The TTL is 64 less one per router on the way back, so the target three routers back gives 64
    // - 3 = 61.
    const Case cases[] = {
        {"10.77.1.2", 1, 64}, // r1 itself
        {"10.77.2.2", 1, 63}, // r2, one router back
        {"10.77.4.2", 3, 61}, // the target, three routers back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ExpectReplies(Ping(c.address, c.count), c.address, c.address, c.count, c.ttl);
    }
}

TEST_F(PingNetChainTest, TimeMatchesTheLinkDelay)
{
    const int code = Up("40ms");
    if (code == 3)
        GTEST_SKIP() << "this kernel has no netem qdisc";
    // Up returns 3 when the kernel has no netem, and the test skips on that code.
    ASSERT_EQ(code, 0);
    const std::vector<long> times =
        ExpectReplies(Ping("10.77.4.2", 3), "10.77.4.2", "10.77.4.2", 3, 61);
    ASSERT_EQ(times.size(), 3u);
    // Each round trip takes at least the 40 ms delay and at most 6 ms more.
    for (const long time : times) {
        EXPECT_GE(time, 40);
        EXPECT_LE(time, 46);
    }
}

TEST_F(PingNetChainTest, AddressNobodyHoldsTimesOut)
{
    ASSERT_EQ(Up(), 0);
    // No host holds this address, so each of the two requests gives a timeout line of kind
    // kTimeout.
    const Series series = Ping("10.77.4.99", 2);
    EXPECT_TRUE(series.loopRan);
    EXPECT_EQ(series.Texts(), (std::vector<std::string>{Header("10.77.4.99"), "Request Timed Out",
                                                        "Request Timed Out"}));
    ASSERT_EQ(series.lines.size(), 3u);
    EXPECT_EQ(series.lines[1].kind, PingEngine::kTimeout);
}

// A series run by the nobody user in a child process; its lines, one a line.
std::vector<std::string> PingAsNobody(const std::string& host)
{
    // The child writes every line into this pipe, and the parent reads them back.
    int out[2];
    if (pipe(out) != 0)
        return {"pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        const gid_t nobody = 65534;
        // Groups, then group, then user: each step needs privileges that the next one gives up.
        // Exit code 2 marks a failed drop.
        if (setgroups(1, &nobody) != 0 || setgid(nobody) != 0 || setuid(65534) != 0)
            _exit(2);
        std::atomic<bool> stop{false};
        std::string all;
        PingEngine::Run(
            host, 1, [&all](PingEngine::LineKind, const std::string& text) { all += text + "\n"; },
            stop);
        (void)!write(out[1], all.data(), all.size());
        // _exit leaves the child without running the parent's teardown.
        _exit(0);
    }
    // The parent closes its write end so read returns 0 once the child has finished.
    close(out[1]);
    std::string all;
    char chunk[256];
    while (true) {
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // The child is reaped only after the pipe has been read to its end.
    waitpid(child, &status, 0);
    std::vector<std::string> lines;
    // Splits on newlines; each line the child wrote ends in one.
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(all.substr(start, end - start));
    return lines;
}

TEST_F(PingNetChainTest, WithoutRawRightsTheKernelPingSocketOrTheNotice)
{
    ASSERT_EQ(Up(), 0);
    // Closed: neither socket for nobody, so the raw socket's refusal is reported.
    Sysctl("client", "net.ipv4.ping_group_range=\"1 0\"");
    // The raw socket's refusal comes out with its error number, followed by the notice.
    EXPECT_EQ(PingAsNobody("10.77.4.2"),
              (std::vector<std::string>{"socket() - WSAError: 1", kAdminNotice}));

    // Opened to nobody's group: the kernel's ping socket carries the series.
    Sysctl("client", "net.ipv4.ping_group_range=\"65534 65534\"");
    const std::vector<std::string> lines = PingAsNobody("10.77.4.2");
    // The header plus one reply, and the reply still shows TTL 61 over the kernel's ping socket.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], Header("10.77.4.2"));
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("Reply\\[1\\] from: 10\\.77\\.4\\.2: bytes=32 time=[0-9]+ms TTL=61")))
        << lines[1];
}

} // namespace
