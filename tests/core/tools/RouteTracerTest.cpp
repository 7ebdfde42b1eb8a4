// The route trace engine: probe bytes and answer matching everywhere; real traces (root)
// through the namespaces of tests/support/netchain and on loopback.
#include "tools/RouteTracer.h"

#include "tests/support/NetChain.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kId = 0x4d2a;
constexpr char kTarget[] = "10.77.4.2";

in_addr Address(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

Bytes IpHeader(std::uint8_t protocol, std::size_t optionWords = 0)
{
    Bytes header(20 + 4 * optionWords, 0);
    header[0] = static_cast<std::uint8_t>(0x40 | (5 + optionWords));
    header[8] = 64;
    header[9] = protocol;
    const in_addr source = Address(kTarget);
    std::memcpy(&header[12], &source, 4);
    for (std::size_t i = 20; i < header.size(); ++i)
        header[i] = 1; // no-operation options
    return header;
}

Bytes Icmp(std::uint8_t type, std::uint16_t id, std::uint16_t sequence = 0)
{
    Bytes message(8, 0);
    message[0] = type;
    std::memcpy(&message[4], &id, 2);
    std::memcpy(&message[6], &sequence, 2);
    return message;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An ICMP error of this type quoting an echo request with the given identifier.
Bytes ErrorQuoting(std::uint8_t type, std::uint16_t id, std::size_t outerOptions = 0,
                   std::size_t innerOptions = 0, std::uint16_t sequence = 0)
{
    return Join({IpHeader(1, outerOptions), Icmp(type, 0), IpHeader(1, innerOptions),
                 Icmp(8, id, sequence)});
}

// The same datagram with another IP source address.
Bytes From(const char* source, Bytes bytes)
{
    const in_addr address = Address(source);
    std::memcpy(&bytes[12], &address, 4);
    return bytes;
}

Bytes CutShort(Bytes bytes)
{
    bytes.pop_back();
    return bytes;
}

} // namespace

TEST(RouteTracerProbe, LayoutAndChecksum)
{
    const auto probe = RouteTracer::BuildProbe(kId, 0x01020304);
    EXPECT_EQ(probe[0], 8);
    EXPECT_EQ(probe[1], 0);
    std::uint16_t id = 0;
    std::memcpy(&id, &probe[4], 2);
    EXPECT_EQ(id, kId);
    EXPECT_EQ(probe[6], 0);
    EXPECT_EQ(probe[7], 0);
    std::uint32_t tick = 0;
    std::memcpy(&tick, &probe[8], 4);
    EXPECT_EQ(tick, 0x01020304u);
    for (std::size_t i = 12; i < probe.size(); ++i)
        EXPECT_EQ(probe[i], '0') << i;
    // A message with a correct checksum sums to all ones.
    EXPECT_EQ(RouteTracer::Checksum(probe.data(), probe.size()), 0);
}

TEST(RouteTracerProbe, ChecksumOfKnownBytes)
{
    struct Case
    {
        Bytes data;
        std::uint8_t wire0, wire1; // the checksum as it stands on the wire
    };
    const Case cases[] = {
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x22, 0x0d},
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01}, 0x21, 0x0d},
        {{0xff, 0xff, 0xff, 0xff, 0x00, 0x02}, 0xff, 0xfd},
        {{}, 0xff, 0xff},
    };
    for (const Case& c : cases) {
        const std::uint16_t sum = RouteTracer::Checksum(c.data.data(), c.data.size());
        EXPECT_EQ(sum & 0xff, c.wire0) << c.data.size();
        EXPECT_EQ(sum >> 8, c.wire1) << c.data.size();
    }
}

TEST(RouteTracerMatch, TakesOnlyAnswersToOurProbe)
{
    struct Case
    {
        const char* what;
        Bytes datagram;
        std::optional<std::uint8_t> type;
    };
    const Case cases[] = {
        {"echo reply", Join({IpHeader(1), Icmp(0, kId)}), 0},
        {"echo reply after IP options", Join({IpHeader(1, 2), Icmp(0, kId)}), 0},
        {"echo reply forged by another host", From("10.77.9.9", Join({IpHeader(1), Icmp(0, kId)})),
         std::nullopt},
        {"echo reply from a router on the way",
         From("10.77.2.2", Join({IpHeader(1), Icmp(0, kId)})), std::nullopt},
        {"someone else's echo reply", Join({IpHeader(1), Icmp(0, kId + 1)}), std::nullopt},
        {"echo reply with another sequence", Join({IpHeader(1), Icmp(0, kId, 7)}), std::nullopt},
        {"our own echo request", Join({IpHeader(1), Icmp(8, kId)}), std::nullopt},
        {"time exceeded", ErrorQuoting(11, kId), 11},
        {"time exceeded from a router", From("10.77.2.2", ErrorQuoting(11, kId)), 11},
        {"time exceeded, options outside and inside", ErrorQuoting(11, kId, 1, 3), 11},
        {"time exceeded for someone else", ErrorQuoting(11, kId ^ 0x100), std::nullopt},
        {"time exceeded for another sequence", ErrorQuoting(11, kId, 0, 0, 1), std::nullopt},
        {"unreachable", ErrorQuoting(3, kId), 3},
        {"parameter problem", ErrorQuoting(12, kId), 12},
        {"unreachable quoting UDP", Join({IpHeader(1), Icmp(3, 0), IpHeader(17), Icmp(8, kId)}),
         std::nullopt},
        {"timestamp reply", Join({IpHeader(1), Icmp(14, kId)}), std::nullopt},
        {"cut short quote", CutShort(ErrorQuoting(11, kId)), std::nullopt},
        {"shorter than header plus 8", Join({IpHeader(1), Bytes{0, 0, 0, 0}}), std::nullopt},
        {"header length below 20", Join({Bytes{0x44}, Bytes(27, 0)}), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            RouteTracer::MatchAnswer(c.datagram.data(), c.datagram.size(), kId, Address(kTarget)),
            c.type)
            << c.what;
}

namespace {

std::vector<TraceHop> Trace(const std::string& target, int maxHops, std::atomic<bool>& stop,
                            std::vector<std::string>* errors = nullptr,
                            const std::function<void(const TraceHop&)>& seen = {})
{
    std::vector<TraceHop> rows;
    TraceCallbacks callbacks;
    callbacks.hop = [&](const TraceHop& hop) {
        // Newest first, as the window lists them.
        rows.insert(rows.begin(), hop);
        if (seen)
            seen(hop);
    };
    callbacks.error = [errors](const std::string& text) {
        if (errors)
            errors->push_back(text);
    };
    RunRouteTrace(target, maxHops, stop, nullptr, callbacks);
    return rows;
}

struct Row
{
    int number;
    std::string address;
    std::string state;
};

void ExpectRows(const std::vector<TraceHop>& rows, const std::vector<Row>& expected)
{
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].number, expected[i].number) << "row " << i;
        EXPECT_EQ(rows[i].address, expected[i].address) << "row " << i;
        EXPECT_EQ(rows[i].state, expected[i].state) << "row " << i;
    }
}

const char kReached[] = "到达目的主机!";
const char kRouter[] = "测试到路由器!";

class RouteTracerChain : public testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for raw sockets and network namespaces; runs in CI";
        ASSERT_EQ(m_chain.Up(), 0);
    }

    test::NetChain m_chain;
    std::atomic<bool> m_stop = false;
};

} // namespace

TEST_F(RouteTracerChain, ThreeRoutersToTheTarget)
{
    const auto rows = Trace("10.77.4.2", 128, m_stop);
    ExpectRows(rows, {{4, "10.77.4.2", kReached},
                      {3, "10.77.3.2", kRouter},
                      {2, "10.77.2.2", kRouter},
                      {1, "10.77.1.2", kRouter}});
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(
        std::regex_match(rows.front().detail,
                         std::regex("接收到10\\.77\\.4\\.2  64字节响应数据,响应时间:[0-9]+ms\\.")))
        << rows.front().detail;
}

TEST_F(RouteTracerChain, MaximumHopsEndsTheTrace)
{
    ExpectRows(Trace("10.77.4.2", 2, m_stop),
               {{2, "10.77.2.2", kRouter}, {1, "10.77.1.2", kRouter}});
}

TEST_F(RouteTracerChain, SilentRouterFailsAfterTheTimeOut)
{
    ASSERT_TRUE(m_chain.In("r2", "nft add table inet t"));
    ASSERT_TRUE(
        m_chain.In("r2", "nft add chain inet t out '{ type filter hook output priority 0; }'"));
    ASSERT_TRUE(m_chain.In("r2", "nft add rule inet t out icmp type time-exceeded drop"));
    // Another program's echo replies reach the raw socket while it waits; they are no answer.
    ASSERT_TRUE(m_chain.In("client", "ping -q -c 5 -i 0.5 10.77.4.2 >/dev/null 2>&1 &"));

    const auto rows = Trace("10.77.4.2", 128, m_stop);
    ExpectRows(rows, {{2, "10.77.4.2", "路由跟踪失败!"}, {1, "10.77.1.2", kRouter}});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().detail, "接收超时,路由跟踪失败!");
}

TEST_F(RouteTracerChain, RejectingRouterMakesTheTargetUnreachable)
{
    ASSERT_TRUE(m_chain.In("r2", "nft add table inet t"));
    ASSERT_TRUE(
        m_chain.In("r2", "nft add chain inet t f '{ type filter hook forward priority 0; }'"));
    ASSERT_TRUE(m_chain.In(
        "r2",
        "nft add rule inet t f icmp type echo-request reject with icmp type host-unreachable"));

    const auto rows = Trace("10.77.4.2", 128, m_stop);
    // The probe that r2 would forward meets the rule; the lower ones expire on the way.
    ExpectRows(
        rows,
        {{3, "10.77.4.2", "目的不可达!"}, {2, "10.77.2.2", kRouter}, {1, "10.77.1.2", kRouter}});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().detail, "目的不可达!");
}

TEST_F(RouteTracerChain, StopEndsAfterTheCurrentHop)
{
    const auto rows = Trace("10.77.4.2", 128, m_stop, nullptr, [this](const TraceHop& hop) {
        if (hop.number == 2)
            m_stop = true;
    });
    ExpectRows(rows, {{2, "10.77.2.2", kRouter}, {1, "10.77.1.2", kRouter}});
    // Taking the stop signal clears it: the next trace runs through.
    EXPECT_FALSE(m_stop.load());
    EXPECT_EQ(Trace("10.77.4.2", 128, m_stop).size(), 4u);
}

TEST(RouteTracerLoopback, OneRowToTheLocalHost)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a raw socket; runs in CI";
    std::atomic<bool> stop = false;
    const auto rows = Trace("127.0.0.1", 128, stop);
    ExpectRows(rows, {{1, "127.0.0.1", kReached}});
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(
        std::regex_match(rows.front().detail,
                         std::regex("接收到127\\.0\\.0\\.1  64字节响应数据,响应时间:[0-9]+ms\\.")))
        << rows.front().detail;
}
