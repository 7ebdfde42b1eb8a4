// The route trace engine: probe bytes and answer matching (raw socket and the kernel's ICMP
// datagram socket) everywhere; real traces (root) through the namespaces of
// tests/support/netchain, also as the nobody user, and on loopback.
#include "tools/RouteTracer.h"

#include "tests/support/NetChain.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <memory>
#include <optional>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Probe identifier of the raw-socket cases; Icmp and the layout test both copy it with memcpy, so
// it sits in the bytes in host order.
constexpr std::uint16_t kId = 0x4d2a;
// Address of the probe's target and the source every IpHeader gets; in the chain tests it is the
// last hop.
constexpr char kTarget[] = "10.77.4.2";

// Parses dotted IPv4 text into network order; every caller passes a valid literal.
in_addr Address(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

// Builds an IPv4 header of 20 bytes plus optionWords 32-bit words: the low nibble of byte 0 is the
// length in words, so two option words give 0x47 and 28 bytes. Byte 8 is the TTL, byte 9 the
// protocol and bytes 12–15 the source, here the target; total length and checksum stay zero in
// every case.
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

// An 8-byte ICMP header with zero code and checksum, the identifier at bytes 4–5 and the sequence
// at 6–7, copied in host order like the probe's own identifier.
Bytes Icmp(std::uint8_t type, std::uint16_t id, std::uint16_t sequence = 0)
{
    Bytes message(8, 0);
    message[0] = type;
    std::memcpy(&message[4], &id, 2);
    std::memcpy(&message[6], &sequence, 2);
    return message;
}

// Concatenates the parts in order, so a datagram is written as its header pieces.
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
    // The outer error's own identifier is 0, so a match in the cases below comes from the quoted
    // request's identifier and sequence alone; the two option counts lengthen the outer and inner
    // IP headers independently.
    return Join({IpHeader(1, outerOptions), Icmp(type, 0), IpHeader(1, innerOptions),
                 Icmp(8, id, sequence)});
}

// The same datagram with another IP source address.
Bytes From(const char* source, Bytes bytes)
{
    // Overwrites bytes 12–15, the outer header's source; a quoted inner header keeps its own.
    const in_addr address = Address(source);
    std::memcpy(&bytes[12], &address, 4);
    return bytes;
}

// Drops the last byte, so a quoted echo header ends one byte short.
Bytes CutShort(Bytes bytes)
{
    bytes.pop_back();
    return bytes;
}

// Truncates to size bytes; every caller passes a size below the current length.
Bytes Head(Bytes bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

} // namespace

// The expected layout: type 8 with code 0, the identifier at bytes 4–5, sequence 0 at 6–7, the
// tick at 8–11 read back in host order, and '0' characters filling the rest.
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

// The expected pair is the checksum in wire order, and the low byte of the returned value is
// compared with the first of them. In network order, case 1 sums 0x0001+0xf203+0xf4f5+0xf6f7 =
// 0x2ddf0, folds to 0xddf2 and complements to 0x220d. Case 2 pads its trailing 0x01 to the word
// 0x0100, giving 0x210d. Case 3 folds 0xffff+0xffff+0x0002 to 0x0002, complement 0xfffd. Empty
// input complements zero to 0xffff.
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

// Each case is a whole datagram, outer IP header included, with the ICMP type MatchAnswer should
// report or nullopt when it must be ignored. Echo replies count only from the target with our
// identifier and sequence 0; errors count from a router too, but only when they quote our echo
// request behind an inner header whose protocol is 1.
TEST(RouteTracerMatch, TakesOnlyAnswersToOurProbe)
{
    struct Case
    {
        const char* what;
        Bytes datagram;
        std::optional<std::uint8_t> type;
    };
    // Options shift where the quoted request sits: with one outer and three inner option words the
    // outer header is 24 bytes, the error 8 and the inner header 32, so the quoted identifier
    // starts at byte 68. A header-length nibble of 4 means 16 bytes, below the 20-byte minimum,
    // and 24 bytes leave no room for a full ICMP header.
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

// MatchRawAnswer also reports the sender it is given, the datagram's size and, for echo replies,
// the send tick read from the four bytes after the ICMP header.
TEST(RouteTracerMatch, RawEchoReplyCountsOnlyWithTheTickItEchoes)
{
    const in_addr router = Address("10.77.2.2");
    const auto match = [&](const Bytes& bytes) {
        // On the heap and exactly as long as received, so that a read past it is caught.
        const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        return RouteTracer::MatchRawAnswer(copy.get(), bytes.size(), kId, Address(kTarget), router);
    };
    const Bytes tick = {0x78, 0x56, 0x34, 0x12};
    // With one option word the IP header is 24 bytes, so the size is 24 + 8 + 4 + 32 = 68; the
    // tick bytes are read in host order, giving the 0x12345678 the test expects.
    const auto whole = match(Join({IpHeader(1, 1), Icmp(0, kId), tick, Bytes(32, '0')}));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->type, 0);
    EXPECT_EQ(whole->sentTick, 0x12345678u);
    EXPECT_EQ(whole->size, 24u + 8 + 4 + 32);
    // The reported source is the fifth argument, not the header's source address, which is the
    // target.
    EXPECT_EQ(whole->source.s_addr, router.s_addr);
    // Cut before the tick, or within it: the tick would come from the bytes of an earlier read.
    EXPECT_FALSE(match(Join({IpHeader(1, 1), Icmp(0, kId)})));
    EXPECT_FALSE(match(Join({IpHeader(1), Icmp(0, kId), Bytes{0x78, 0x56, 0x34}})));
    // Errors carry no tick.
    const auto error = match(ErrorQuoting(11, kId));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, 11);
    // For errors the size is the whole datagram read, quote included.
    EXPECT_EQ(error->size, ErrorQuoting(11, kId).size());
}

namespace {

// The datagram socket's identifier (its port) and the probe's sequence.
constexpr std::uint16_t kPort = 0x9c41;
// Nonzero, so the earlier-probe cases can use kSequence - 1.
constexpr std::uint16_t kSequence = 3;
// The first router on the chain; the chain tests show it as hop 1.
constexpr char kRouterAddress[] = "10.77.1.2";

// A datagram as recvmsg hands it over: data, sender and control messages.
class Message
{
public:
    // Points msg_name, the single iovec and msg_control at this object's own members;
    // msg_controllen starts at zero and grows with each Control call.
    explicit Message(Bytes data, const char* from = kTarget) : m_data(std::move(data))
    {
        m_name.sin_family = AF_INET;
        m_name.sin_addr = Address(from);
        m_iov = {m_data.data(), m_data.size()};
        m_message.msg_name = &m_name;
        m_message.msg_namelen = sizeof m_name;
        m_message.msg_iov = &m_iov;
        m_message.msg_iovlen = 1;
        m_message.msg_control = m_control;
    }
    // A copy's msghdr would still point into the source object's buffers.
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // Appends one control message at the current end of the control area and advances
    // msg_controllen by CMSG_SPACE, so successive calls lay messages out the way CMSG_NXTHDR walks
    // them. Callers keep the total within the 256-byte buffer.
    void Control(int level, int type, const Bytes& payload)
    {
        auto* c = reinterpret_cast<cmsghdr*>(m_control + m_message.msg_controllen);
        c->cmsg_len = CMSG_LEN(payload.size());
        c->cmsg_level = level;
        c->cmsg_type = type;
        std::memcpy(CMSG_DATA(c), payload.data(), payload.size());
        m_message.msg_controllen += CMSG_SPACE(payload.size());
    }

    const msghdr& Get() const { return m_message; }
    msghdr& Get() { return m_message; }
    // The data length, passed on as the byte count recvmsg would have returned.
    std::size_t Size() const { return m_data.size(); }

private:
    Bytes m_data;
    sockaddr_in m_name{};
    iovec m_iov{};
    // Aligned for cmsghdr so the cast in Control starts on a proper boundary; zeroed so padding
    // between messages reads as zero.
    alignas(cmsghdr) std::uint8_t m_control[256] = {};
    msghdr m_message{};
};

// Lays out an IP_RECVERR payload: a sock_extended_err followed directly by the offender's
// sockaddr_in, where SO_EE_OFFENDER looks for it. ee_errno is fixed; origin, ICMP type and code
// vary by case, and family lets a case blank the offender's address family.
Bytes QueuedError(std::uint8_t origin, std::uint8_t type, std::uint8_t code, const char* offender,
                  sa_family_t family = AF_INET)
{
    sock_extended_err error{};
    error.ee_errno = EHOSTUNREACH;
    error.ee_origin = origin;
    error.ee_type = type;
    error.ee_code = code;
    sockaddr_in from{};
    from.sin_family = family;
    from.sin_addr = Address(offender);
    Bytes bytes(sizeof error + sizeof from);
    std::memcpy(bytes.data(), &error, sizeof error);
    std::memcpy(bytes.data() + sizeof error, &from, sizeof from);
    return bytes;
}

// Our probe as a router quotes it: the header and some of the data.
Bytes Quoted(std::uint16_t id = kPort, std::uint16_t sequence = kSequence, std::uint8_t type = 8)
{
    // The 8-byte echo header plus 36 '0' bytes, 44 in all; type lets a case quote an echo reply
    // instead.
    return Join({Icmp(type, id, sequence), Bytes(36, '0')});
}

} // namespace

// Each case hands MatchQueuedError a message whose data is the quoted probe and whose IP_RECVERR
// control message carries the error; a match is taken by a fresh RouteTracer and read back through
// hop address, state, detail and whether the trace goes on. Time exceeded continues with the
// offender as hop; unreachable of either code and the other ICMP errors end it with an empty hop
// address.
TEST(RouteTracerDatagram, QueuedErrorsGiveTheRawSocketsHopResults)
{
    struct Expected
    {
        std::string address;
        std::string state;
        std::string detail;
        bool proceed;
    };
    struct Case
    {
        const char* what;
        Bytes quoted;
        Bytes error;
        std::optional<Expected> result;
        bool truncated = false;
    };
    const Expected router{kRouterAddress, "测试到路由器!", "", true};
    // The hop address stays the probe's target, unknown to a fresh tracer.
    const Expected unreachable{"", "目的不可达!", "目的不可达!", false};
    const Expected unknown{"", "不明状态!", "未知错误!", false};
    // The one offender entry shared by the cases that vary only the quote.
    const Bytes timeExceeded = QueuedError(SO_EE_ORIGIN_ICMP, 11, 0, kRouterAddress);
    // The quote needs the full 8-byte echo header: 8 bytes match, 7 do not. Local errors,
    // non-error types, quotes with another identifier, sequence or type, a blank offender family,
    // an entry too short for the offender, a truncated control area and a missing entry all give
    // no answer.
    const Case cases[] = {
        {"time exceeded", Quoted(), timeExceeded, router},
        {"time exceeded, quote of the header only", Icmp(8, kPort, kSequence), timeExceeded,
         router},
        {"host unreachable", Quoted(), QueuedError(SO_EE_ORIGIN_ICMP, 3, 1, "10.77.2.2"),
         unreachable},
        {"fragmentation needed", Quoted(), QueuedError(SO_EE_ORIGIN_ICMP, 3, 4, "10.77.2.2"),
         unreachable},
        {"parameter problem", Quoted(), QueuedError(SO_EE_ORIGIN_ICMP, 12, 0, "10.77.2.2"),
         unknown},
        {"redirect", Quoted(), QueuedError(SO_EE_ORIGIN_ICMP, 5, 1, "10.77.2.2"), unknown},
        {"source quench", Quoted(), QueuedError(SO_EE_ORIGIN_ICMP, 4, 0, "10.77.2.2"), unknown},
        {"local error", Quoted(), QueuedError(SO_EE_ORIGIN_LOCAL, 0, 0, "0.0.0.0"), std::nullopt},
        {"not an error type", Quoted(), QueuedError(SO_EE_ORIGIN_ICMP, 14, 0, kRouterAddress),
         std::nullopt},
        {"quote of an earlier probe", Quoted(kPort, kSequence - 1), timeExceeded, std::nullopt},
        {"quote of another socket's probe", Quoted(kPort + 1), timeExceeded, std::nullopt},
        {"quote of an echo reply", Quoted(kPort, kSequence, 0), timeExceeded, std::nullopt},
        {"quote cut short", Head(Quoted(), 7), timeExceeded, std::nullopt},
        {"offender without an address family", Quoted(),
         QueuedError(SO_EE_ORIGIN_ICMP, 11, 0, kRouterAddress, AF_UNSPEC), std::nullopt},
        {"no room for the offender", Quoted(), Head(timeExceeded, sizeof(sock_extended_err)),
         std::nullopt},
        {"control messages cut off", Quoted(), timeExceeded, std::nullopt, true},
        {"no error at all", Quoted(), {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sender of an error queue entry is the probe's destination.
        Message message(c.quoted);
        // An empty error means no control message at all, leaving msg_controllen at zero.
        if (!c.error.empty())
            message.Control(IPPROTO_IP, IP_RECVERR, c.error);
        // MSG_CTRUNC flags the control area as cut off, which voids the answer although the entry
        // written here is complete.
        if (c.truncated)
            message.Get().msg_flags |= MSG_CTRUNC;
        const auto answer =
            RouteTracer::MatchQueuedError(message.Get(), message.Size(), kPort, kSequence);
        ASSERT_EQ(answer.has_value(), c.result.has_value());
        if (!answer)
            continue;
        // A fresh tracer per case, so no earlier hop leaves state behind.
        RouteTracer tracer;
        tracer.Take(*answer);
        EXPECT_EQ(tracer.HopAddress(), c.result->address);
        EXPECT_EQ(tracer.State(), c.result->state);
        EXPECT_EQ(tracer.Detail(), c.result->detail);
        EXPECT_EQ(tracer.Continue(), c.result->proceed);
    }
}

// MatchDatagramReply sees only the ICMP message, since the ping socket delivers no IP header, yet
// the size it reports must equal what the raw socket reads: 20 header bytes plus the option bytes
// the kernel reports, at most 40. Worked: 44 + 20 = 64; with 8 option bytes 72; 60 reported bytes
// count as 40, giving 104.
TEST(RouteTracerDatagram, EchoReplyOnlyFromTheTargetSizedAsTheRawSocketReadsIt)
{
    struct Case
    {
        const char* what;
        Bytes data;
        const char* from;
        std::size_t options; // bytes of IP options the kernel reports
        std::optional<int> size;
    };
    const Bytes reply = Join({Icmp(0, kPort, kSequence), Bytes(36, '0')});
    // Head(reply, 11) leaves three of the four tick bytes after the 8-byte header, too few to
    // compute a time from.
    const Case cases[] = {
        {"reply of the target", reply, kTarget, 0, 64},
        {"reply after IP options", reply, kTarget, 8, 72},
        {"options beyond what a header holds", reply, kTarget, 60, 104},
        {"reply of a router on the way", reply, kRouterAddress, 0, std::nullopt},
        {"reply to an earlier probe", Join({Icmp(0, kPort, kSequence - 1), Bytes(36, '0')}),
         kTarget, 0, std::nullopt},
        {"reply to another socket", Join({Icmp(0, kPort + 1, kSequence), Bytes(36, '0')}), kTarget,
         0, std::nullopt},
        {"echo request", Join({Icmp(8, kPort, kSequence), Bytes(36, '0')}), kTarget, 0,
         std::nullopt},
        {"no room for the send tick", Head(reply, 11), kTarget, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message message(c.data, c.from);
        // IP_RECVOPTS carries the raw option bytes; no-op bytes are used and the cases vary only
        // their count.
        if (c.options)
            message.Control(IPPROTO_IP, IP_RECVOPTS, Bytes(c.options, 1));
        const auto answer = RouteTracer::MatchDatagramReply(message.Get(), message.Size(), kPort,
                                                            kSequence, Address(kTarget));
        ASSERT_EQ(answer.has_value(), c.size.has_value());
        if (!answer)
            continue;
        RouteTracer tracer;
        // Only the target's reply matches, so the hop is the target, the state is the reached text
        // and the trace stops; the detail opens with the sender and the computed size.
        tracer.Take(*answer);
        EXPECT_EQ(tracer.HopAddress(), kTarget);
        EXPECT_EQ(tracer.State(), "到达目的主机!");
        EXPECT_FALSE(tracer.Continue());
        EXPECT_TRUE(tracer.Detail().starts_with("接收到10.77.4.2  " + std::to_string(*c.size) +
                                                "字节响应数据,响应时间:"))
            << tracer.Detail();
    }
}

namespace {

// Calls RunRouteTrace with callbacks that insert each reported hop at the front of rows, so
// rows[0] is the last hop. errors collects error texts only when given; seen runs after each hop
// is stored, letting a test act mid-trace, for example by setting stop.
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
    // Captures the pointer by value, so with a null errors the texts are dropped.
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

// Compares the count, then number, address and state row by row; the detail is left to callers
// because it carries a measured time. A failed ASSERT here returns only from this helper, which is
// why callers ASSERT on emptiness again before reading rows.front().
void ExpectRows(const std::vector<TraceHop>& rows, const std::vector<Row>& expected)
{
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].number, expected[i].number) << "row " << i;
        EXPECT_EQ(rows[i].address, expected[i].address) << "row " << i;
        EXPECT_EQ(rows[i].state, expected[i].state) << "row " << i;
    }
}

// State texts for a reached target and for a router that answered.
const char kReached[] = "到达目的主机!";
const char kRouter[] = "测试到路由器!";

// SetUp builds the namespace chain and skips the test unless it runs as root, as both the
// namespaces and the raw socket need.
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
    // Stop flag handed to each trace; a fixture instance serves one test, so every test starts
    // with it false.
    std::atomic<bool> m_stop = false;
};

} // namespace

// Three routers stand before the target, so hops 1 to 3 answer as routers and hop 4 reaches
// 10.77.4.2. The 64-byte count is the 20-byte IP header plus the 44-byte echo, as in the datagram
// matching cases.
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

// With a limit of 2 the trace ends after hop 2, with no row for the target.
TEST_F(RouteTracerChain, MaximumHopsEndsTheTrace)
{
    ExpectRows(Trace("10.77.4.2", 2, m_stop),
               {{2, "10.77.2.2", kRouter}, {1, "10.77.1.2", kRouter}});
}

// r2 drops the time-exceeded messages it would send, so hop 2 times out; the failed row names the
// target address and the trace ends there rather than going on to hop 3.
TEST_F(RouteTracerChain, SilentRouterFailsAfterTheTimeOut)
{
    ASSERT_TRUE(m_chain.In("r2", "nft add table inet t"));
    ASSERT_TRUE(
        m_chain.In("r2", "nft add chain inet t out '{ type filter hook output priority 0; }'"));
    ASSERT_TRUE(m_chain.In("r2", "nft add rule inet t out icmp type time-exceeded drop"));
    // Another program's echo replies reach the raw socket while it waits; they are no answer.
    ASSERT_TRUE(m_chain.In("client", "ping -q -c 5 -i 0.5 10.77.4.2 >/dev/null 2>&1 &"));

    // The background ping sends five echoes half a second apart, overlapping the wait for hop 2.
    const auto rows = Trace("10.77.4.2", 128, m_stop);
    ExpectRows(rows, {{2, "10.77.4.2", "路由跟踪失败!"}, {1, "10.77.1.2", kRouter}});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().detail, "接收超时,路由跟踪失败!");
}

// The rejected hop is listed with the target address and a detail equal to its state, as in the
// unreachable case of the queued-error test.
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

// The seen callback sets stop once hop 2 is reported, and the trace ends with those two rows.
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

namespace {

// A trace run by the nobody user in a child process, its rows (newest first) and error texts
// sent back through a pipe, one a line.
struct Outcome
{
    std::vector<TraceHop> rows;
    std::vector<std::string> errors;
    bool ran = false;
};

// Splits at every separator and keeps empty parts, so text ending in a separator yields a final
// empty part and empty text yields one empty part.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Forks a child that drops to group and user 65534 and runs a trace, writing hops as H lines of
// five tab-separated fields and errors as E lines into a pipe; the parent reads to end of file,
// then waits. ran is set only when the child exited with status 0, so a failed privilege drop (2)
// or a failed write (3) leaves an empty outcome.
Outcome TraceAsNobody(const std::string& target, int maxHops)
{
    Outcome outcome;
    int out[2];
    if (pipe(out) != 0)
        return outcome;
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        const gid_t nobody = 65534;
        // setgroups and setgid come first because they need the privilege that setuid gives up.
        if (setgroups(1, &nobody) != 0 || setgid(nobody) != 0 || setuid(65534) != 0)
            _exit(2);
        std::string all;
        TraceCallbacks callbacks;
        callbacks.hop = [&all](const TraceHop& hop) {
            all += "H\t" + std::to_string(hop.number) + "\t" + hop.address + "\t" + hop.state +
                   "\t" + hop.detail + "\n";
        };
        callbacks.error = [&all](const std::string& text) { all += "E\t" + text + "\n"; };
        std::atomic<bool> stop = false;
        RunRouteTrace(target, maxHops, stop, nullptr, callbacks);
        // write may take only part of the text, so the loop resumes after the bytes already
        // written.
        for (std::size_t done = 0; done < all.size();) {
            const ssize_t n = write(out[1], all.data() + done, all.size() - done);
            if (n <= 0)
                _exit(3);
            done += static_cast<std::size_t>(n);
        }
        // _exit skips the atexit handlers and stdio flushing inherited from the test process.
        _exit(0);
    }
    // With this copy closed, the child holds the only write end, so read returns 0 once the child
    // exits; if fork failed, read sees end of file at once.
    close(out[1]);
    std::string all;
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        all.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return outcome;
    outcome.ran = true;
    // A line is kept only with exactly five fields under H or two under E; the empty part after
    // the final newline has one field and is skipped.
    for (const std::string& line : Split(all, '\n')) {
        const std::vector<std::string> fields = Split(line, '\t');
        // Inserting at the front gives the same newest-first order as Trace.
        if (fields.size() == 5 && fields[0] == "H")
            outcome.rows.insert(outcome.rows.begin(),
                                TraceHop{std::stoi(fields[1]), fields[2], fields[3], fields[4]});
        else if (fields.size() == 2 && fields[0] == "E")
            outcome.errors.push_back(fields[1]);
    }
    return outcome;
}

// The detail without the round-trip time, which differs from trace to trace.
std::string WithoutTime(const std::string& detail)
{
    return std::regex_replace(detail, std::regex("响应时间:[0-9]+ms"), "响应时间:?ms");
}

} // namespace

// Setting ping_group_range to 65534 65534 in the client namespace lets group 65534 open ICMP
// datagram sockets, so the child traces without raw rights. Each case gives r2 a fresh table and
// rules, runs the raw trace as root and the same trace as nobody, and requires the same rows and,
// time aside, the same details.
TEST_F(RouteTracerChain, WithoutRawRightsThePingSocketListsWhatTheRawSocketLists)
{
    ASSERT_TRUE(m_chain.In("client", "sysctl -qw net.ipv4.ping_group_range=\"65534 65534\""));
    struct Case
    {
        const char* what;
        int maxHops;
        std::vector<std::string> r2Rules;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"three routers to the target",
         128,
         {},
         {{4, "10.77.4.2", kReached},
          {3, "10.77.3.2", kRouter},
          {2, "10.77.2.2", kRouter},
          {1, "10.77.1.2", kRouter}}},
        {"maximum hops", 2, {}, {{2, "10.77.2.2", kRouter}, {1, "10.77.1.2", kRouter}}},
        {"rejecting router",
         128,
         {"nft add chain inet t f '{ type filter hook forward priority 0; }'",
          "nft add rule inet t f icmp type echo-request reject with icmp type host-unreachable"},
         {{3, "10.77.4.2", "目的不可达!"}, {2, "10.77.2.2", kRouter}, {1, "10.77.1.2", kRouter}}},
        {"silent router",
         128,
         {"nft add chain inet t out '{ type filter hook output priority 0; }'",
          "nft add rule inet t out icmp type time-exceeded drop"},
         {{2, "10.77.4.2", "路由跟踪失败!"}, {1, "10.77.1.2", kRouter}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_chain.In("r2", "nft add table inet t"));
        for (const std::string& rule : c.r2Rules)
            ASSERT_TRUE(m_chain.In("r2", rule));

        const std::vector<TraceHop> raw = Trace("10.77.4.2", c.maxHops, m_stop);
        const Outcome datagram = TraceAsNobody("10.77.4.2", c.maxHops);
        ASSERT_TRUE(datagram.ran);
        EXPECT_TRUE(datagram.errors.empty()) << ::testing::PrintToString(datagram.errors);
        ExpectRows(raw, c.rows);
        ExpectRows(datagram.rows, c.rows);
        ASSERT_EQ(datagram.rows.size(), raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i)
            EXPECT_EQ(WithoutTime(datagram.rows[i].detail), WithoutTime(raw[i].detail))
                << "row " << i;

        // Deleting the table returns r2 to plain forwarding before the next case adds its own
        // rules.
        ASSERT_TRUE(m_chain.In("r2", "nft delete table inet t"));
    }
}

TEST_F(RouteTracerChain, WithNeitherSocketTheAdministratorText)
{
    // A range whose low bound exceeds its high bound admits no group, so nobody gets neither
    // socket and the trace gives one error and no rows.
    ASSERT_TRUE(m_chain.In("client", "sysctl -qw net.ipv4.ping_group_range=\"1 0\""));
    const Outcome outcome = TraceAsNobody("10.77.4.2", 128);
    ASSERT_TRUE(outcome.ran);
    EXPECT_TRUE(outcome.rows.empty());
    EXPECT_EQ(outcome.errors,
              (std::vector<std::string>{"Socket创建失败,请以管理员身份运行本程序!"}));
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
