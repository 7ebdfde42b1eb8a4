// The packet monitor: texts and saved bytes, counting, the run's rules against a test's own
// packet source and clock, and (root) real traffic in the namespaces of tests/support/netchain.
#include "tools/IpMonitor.h"
#include "platform/ArchiveString.h"
#include "platform/LocalInterface.h"
#include "platform/WireText.h"
#include "tests/support/NetChain.h"
#include "tests/support/TestSupport.h"
#include "tools/MonitorText.h"
#include "tools/PacketLineFormatter.h"
#include "tools/PacketStatistics.h"
#include "tools/PcapSource.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pcap/dlt.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

using test::Ipv4Address;

Bytes Packet(const char* source, const char* destination, std::uint8_t protocol,
             std::size_t payload = 8)
{
    return test::Ipv4Packet(source, destination, protocol, payload);
}

} // namespace

// Known protocol numbers map to their names; any other number, including 0, 50 and 255, falls back
// to its decimal text.
TEST(MonitorText, ProtocolNamesAndAddresses)
{
    const std::map<std::uint32_t, std::string> names = {
        {1, "ICMP"},  {2, "IGMP"},  {4, "IPinIP"}, {6, "TCP"}, {8, "EGP"}, {17, "UDP"},
        {41, "IPv6"}, {46, "RSVP"}, {89, "OSPF"},  {0, "0"},   {50, "50"}, {255, "255"}};
    for (const auto& [number, name] : names)
        EXPECT_EQ(ProtocolName(number), name) << number;
    EXPECT_EQ(DottedAddress(Ipv4Address("10.0.0.2")), "10.0.0.2");
    EXPECT_EQ(DottedAddress(Ipv4Address("255.0.128.1")), "255.0.128.1");
    EXPECT_EQ(MonitorStartLine(10), "IP数据包监视开始，监视时间为10秒");
    // A row turns both addresses into dotted text, protocol 6 into its name and the count 5 into
    // decimal text.
    const StatisticsRow row =
        StatisticsRowOf({Ipv4Address("10.0.0.2"), Ipv4Address("10.0.0.1"), 6, 5});
    EXPECT_EQ(row, (StatisticsRow{"10.0.0.2", "10.0.0.1", "TCP", "5"}));
}

TEST(MonitorText, PacketLineHasTheWindowsLayout)
{
    // Value-initialised so the rest of the captured packet is zero; only the first 20 bytes, the
    // IPv4 header, are copied in.
    CapturedPacket packet{};
    const Bytes bytes = Packet("192.168.1.20", "10.0.0.1", 17);
    std::memcpy(packet.header, bytes.data(), 20);
    // Local time: tm_mon is zero-based, so 11 is December, and tm_isdst -1 lets mktime decide
    // daylight saving, so the expected text holds in any time zone.
    std::tm moment{};
    moment.tm_year = 2026 - 1900;
    moment.tm_mon = 11;
    moment.tm_mday = 2;
    moment.tm_hour = 7;
    moment.tm_min = 5;
    moment.tm_sec = 9;
    moment.tm_isdst = -1;
    packet.arrival = std::mktime(&moment);
    // One formatter serves both calls, so the second call checks that a changed arrival replaces
    // the time text it produced before.
    PacketLineFormatter formatter;
    EXPECT_EQ(formatter.Format(packet),
              "192.168.1.20 -> 10.0.0.1,协议类型UDP,收到时间:2026/12/02 07:05:09");
    // The kept time text follows the arrival.
    packet.arrival += 61;
    // 61 seconds past 07:05:09 carries into the next minute, so both minute and second change:
    // 07:06:10.
    EXPECT_EQ(formatter.Format(packet),
              "192.168.1.20 -> 10.0.0.1,协议类型UDP,收到时间:2026/12/02 07:06:10");
}

TEST(ArchiveFile, LengthPrefixes)
{
    using namespace std::string_literals;
    struct Case
    {
        std::size_t length;
        std::string prefix;
    };
    // Lengths up to 254 take one byte. From 255, 0xFF is followed by a 16-bit little-endian
    // length, so 300 = 0x012C gives FF 2C 01, and 255 itself gives FF FF 00. From 0xFFFE, FF FF FF
    // is followed by a 32-bit little-endian length, so 70000 = 0x00011170 gives 70 11 01 00. The s
    // suffix keeps the embedded zero bytes.
    const Case cases[] = {
        {0, "\x00"s},
        {254, "\xFE"s},
        {255, "\xFF\xFF\x00"s},
        {300, "\xFF\x2C\x01"s},
        {0xFFFD, "\xFF\xFD\xFF"s},
        {0xFFFE, "\xFF\xFF\xFF\xFE\xFF\x00\x00"s},
        {70000, "\xFF\xFF\xFF\x70\x11\x01\x00"s},
    };
    for (const Case& c : cases) {
        // Filled with 'x' so the body after the prefix can be compared byte for byte.
        const std::string text(c.length, 'x');
        const std::optional<std::string> bytes = ArchiveString(text);
        ASSERT_TRUE(bytes) << c.length;
        // The archive string is the prefix plus the unchanged text, with nothing after it.
        ASSERT_EQ(bytes->size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(test::ToHex(bytes->substr(0, c.prefix.size())), test::ToHex(c.prefix))
            << c.length;
        EXPECT_TRUE(bytes->compare(c.prefix.size(), std::string::npos, text) == 0) << c.length;
    }
}

TEST(ArchiveFile, SavedLogAndStatisticsBytes)
{
    test::TempDir dir;
    std::string error;

    // Three lines of 40 bytes: "\r\n" and 3 x 42 bytes, 128 in all.
    const std::vector<std::string> lines(3, std::string(40, 'a'));
    ASSERT_TRUE(SaveArchiveText(dir.File("log.txt"), LogFileText(lines), error)) << error;
    const std::string log = test::ReadFile(dir.File("log.txt"));
    // 128 is below 255, so the prefix is one byte and the file holds 129 bytes.
    ASSERT_EQ(log.size(), 129u);
    EXPECT_EQ(static_cast<unsigned char>(log[0]), 128);
    // LogFileText begins with a bare CRLF, and each line ends in CRLF.
    EXPECT_EQ(log.substr(1, 2), "\r\n");
    EXPECT_EQ(log.substr(3, 42), std::string(40, 'a') + "\r\n");

    // The header is 35 bytes in GBK, the row 25.
    const std::vector<StatisticsRow> rows = {{"10.0.0.2", "10.0.0.1", "TCP", "5"}};
    ASSERT_TRUE(SaveArchiveText(dir.File("stat.txt"), StatisticsFileText(rows), error)) << error;
    const std::string stat = test::ReadFile(dir.File("stat.txt"));
    // 60 = 35 + 25 stays below 255, so one prefix byte and 61 bytes in all; only the header needs
    // conversion, and the ASCII row is unchanged.
    EXPECT_EQ(static_cast<unsigned char>(stat[0]), 60);
    EXPECT_EQ(stat.substr(1), Utf8ToGbk("\r\n源IP\t目的IP\t协议类型\t数据包数目\r\n") +
                                  "10.0.0.2\t10.0.0.1\tTCP\t5\r\n");
    EXPECT_EQ(stat.size(), 61u);

    // A log line in Chinese is stored in GBK, two bytes a character, prefixed past 255.
    std::vector<std::string> chinese(8, MonitorStartLine(65535));
    ASSERT_TRUE(SaveArchiveText(dir.File("long.txt"), LogFileText(chinese), error)) << error;
    const std::string gbk = Utf8ToGbk(LogFileText(chinese));
    const std::string saved = test::ReadFile(dir.File("long.txt"));
    ASSERT_GT(gbk.size(), 255u);
    // The file equals ArchiveString of the GBK bytes, so SaveArchiveText converts to GBK before
    // prefixing.
    EXPECT_EQ(saved, *ArchiveString(gbk));
    EXPECT_EQ(static_cast<unsigned char>(saved[0]), 0xFF);
    // Bytes 1 and 2 hold the length low byte first.
    EXPECT_EQ(static_cast<unsigned char>(saved[1]) | static_cast<unsigned char>(saved[2]) << 8,
              gbk.size());

    // A path through folders that do not exist makes the save fail and fills in the error text.
    EXPECT_FALSE(SaveArchiveText(dir.File("no/such/folder/x.txt"), "x", error));
    EXPECT_FALSE(error.empty());
}

TEST(PacketStatistics, CountsInOrderOfFirstAppearance)
{
    // Entries are keyed by source, destination and protocol: (a,b,6) is seen three times, (b,a,6)
    // twice and (a,b,17) once. They stay in the order each key first appeared, not sorted by count
    // or address.
    PacketStatistics stats;
    const std::uint32_t a = Ipv4Address("10.0.0.1");
    const std::uint32_t b = Ipv4Address("10.0.0.2");
    stats.Count(a, b, 6);
    stats.Count(b, a, 6);
    stats.Count(a, b, 17);
    stats.Count(a, b, 6);
    stats.Count(b, a, 6);
    stats.Count(a, b, 6);
    const std::vector<PacketStat> expected = {{a, b, 6, 3}, {b, a, 6, 2}, {a, b, 17, 1}};
    ASSERT_EQ(stats.Entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(stats.Entries()[i].source, expected[i].source) << i;
        EXPECT_EQ(stats.Entries()[i].destination, expected[i].destination) << i;
        EXPECT_EQ(stats.Entries()[i].protocol, expected[i].protocol) << i;
        EXPECT_EQ(stats.Entries()[i].count, expected[i].count) << i;
    }
    // After Clear a key starts again at a count of one.
    stats.Clear();
    EXPECT_TRUE(stats.Entries().empty());
    stats.Count(b, a, 1);
    ASSERT_EQ(stats.Entries().size(), 1u);
    EXPECT_EQ(stats.Entries()[0].count, 1u);
}

TEST(PacketStatistics, ManyFlowsKeepTheirOwnCounts)
{
    PacketStatistics stats;
    // 20000 sources in 10.0.x.y are each counted in three rounds. A host's protocol from host % 3
    // is the same every round, so each host has one entry of count 3, in host order.
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t host = 0; host < 20000; ++host)
            stats.Count(htonl(0x0A000000 | host), Ipv4Address("10.0.0.1"), host % 3 ? 6 : 17);
    ASSERT_EQ(stats.Entries().size(), 20000u);
    for (std::uint32_t host = 0; host < 20000; ++host) {
        ASSERT_EQ(stats.Entries()[host].source, htonl(0x0A000000 | host));
        ASSERT_EQ(stats.Entries()[host].count, 3u);
    }
}

TEST(PcapSource, FindsTheIpHeaderInEachLinkType)
{
    // One IPv4 packet sits behind each link header. The expected offset is where its header
    // starts, or -1 when the frame carries no IPv4.
    const Bytes ip = Packet("10.0.0.1", "10.0.0.2", 6);
    auto frame = [&](Bytes head) {
        head.insert(head.end(), ip.begin(), ip.end());
        return head;
    };
    // The Ethernet type sits in bytes 12 and 13, 0x0800 for IPv4. A VLAN tag 0x8100 moves the
    // inner type to bytes 16 and 17, so the offset becomes 18.
    Bytes ethernet(14, 0);
    ethernet[12] = 0x08;
    Bytes vlan(18, 0);
    vlan[12] = 0x81;
    vlan[16] = 0x08;
    Bytes ethernetIpv6(14, 0);
    ethernetIpv6[12] = 0x86;
    ethernetIpv6[13] = 0xDD;
    Bytes arp(14, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    // Linux cooked version 1 keeps the protocol at bytes 14 and 15 of a 16-byte header; version 2
    // keeps it at bytes 0 and 1 of a 20-byte header.
    Bytes cooked(16, 0);
    cooked[14] = 0x08;
    Bytes cooked2(20, 0);
    cooked2[0] = 0x08;
    // The null link's 4-byte header holds address family 2 in little-endian order.
    const Bytes loopNull = {2, 0, 0, 0};
    Bytes ipv6 = ip;
    // A version nibble of 6 marks a raw packet as not IPv4.
    ipv6[0] = 0x60;
    struct Case
    {
        const char* what;
        int linkType;
        Bytes bytes;
        int offset;
    };
    // A frame shorter than its link header gives -1, as does a link type outside the five handled.
    const Case cases[] = {
        {"ethernet", DLT_EN10MB, frame(ethernet), 14},
        {"ethernet with a VLAN tag", DLT_EN10MB, frame(vlan), 18},
        {"ethernet IPv6", DLT_EN10MB, frame(ethernetIpv6), -1},
        {"ARP", DLT_EN10MB, frame(arp), -1},
        {"ethernet cut short", DLT_EN10MB, Bytes(10, 0), -1},
        {"cooked", DLT_LINUX_SLL, frame(cooked), 16},
        {"cooked v2", DLT_LINUX_SLL2, frame(cooked2), 20},
        {"BSD loopback", DLT_NULL, frame(loopNull), 4},
        {"raw IP", DLT_RAW, ip, 0},
        {"raw IPv6", DLT_RAW, ipv6, -1},
        {"unknown link", DLT_IEEE802_11, frame(ethernet), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PcapSource::IpOffset(c.linkType, c.bytes.data(), c.bytes.size()), c.offset)
            << c.what;
}

TEST(LocalInterface, DefaultRouteWithTheLowestMetric)
{
    // The rows use the /proc/net/route layout: hex destination, flags and metric. Destination
    // 00000000 is a default route.
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case
    {
        const char* what;
        std::string rows;
        std::string name;
    };
    // The chosen interface is the default route that is up with the lowest metric. Flags 0003
    // qualify and 0002 counts as down, and 100 beats 600. No default route or an unparsable table
    // gives an empty name.
    const Case cases[] = {
        {"one default route",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"the lower metric wins",
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"no default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        {"a default route that is down",
         "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"garbage", "x y z\n\n", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultRouteInterface(header + c.rows), c.name) << c.what;
    // Even without the header line, the result is an empty name.
    EXPECT_EQ(DefaultRouteInterface(""), "");
}

namespace {

// Packets the test queues, handed to the monitor as a capture would.
class QueuedSource : public PacketSource
{
public:
    // Shared by the test thread and the capture thread and only touched under lock. It holds the
    // queued packets, a flag that makes dispatch fail, and a count of dispatch calls.
    struct Shared
    {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<Bytes> packets;
        bool fail = false;
        int dispatches = 0;
    };

    explicit QueuedSource(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    // First counts the call and wakes waiters, so Drain sees each new dispatch. Then it waits up
    // to timeoutMs for packets or failure and hands over everything queued as one batch. A timeout
    // with nothing queued returns true with no sink calls, and the quiet-network test relies on
    // that empty dispatch to end a run.
    bool Dispatch(int timeoutMs, const Sink& sink, std::string& error) override
    {
        std::unique_lock lock(m_shared->lock);
        ++m_shared->dispatches;
        m_shared->wake.notify_all();
        m_shared->wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return !m_shared->packets.empty() || m_shared->fail; });
        // Failure is checked before any queued packets and is reported through error.
        if (m_shared->fail) {
            error = "the interface went down";
            return false;
        }
        while (!m_shared->packets.empty()) {
            const Bytes packet = std::move(m_shared->packets.front());
            m_shared->packets.pop_front();
            // The sink runs while the lock is held, so Send blocks until the whole batch has been
            // handed over.
            sink(packet.data(), packet.size());
            ++m_seen;
        }
        return true;
    }

    // The second value is fixed at 7, so the tests can see the source's counters passed on as
    // dropped.
    Counters Statistics() override { return {m_seen, 7}; }

private:
    std::shared_ptr<Shared> m_shared;
    std::uint64_t m_seen = 0;
};

// The table the window would show, and the packets it counts in all.
std::vector<StatisticsRow> RowsOf(const std::vector<PacketStat>& stats, std::size_t& total)
{
    std::vector<StatisticsRow> rows;
    total = 0;
    for (const PacketStat& stat : stats) {
        rows.push_back(StatisticsRowOf(stat));
        // The sum equals the number of packets the run kept.
        total += stat.count;
    }
    return rows;
}

// Formats each delivered packet and records the end statistics or a failure. Every callback takes
// the lock and notifies, so WaitFor on the test thread sees changes made by the capture thread.
class Recorder : public IpMonitorReceiver
{
public:
    void OnMonitorPackets(std::vector<CapturedPacket> packets) override
    {
        std::lock_guard guard(m_lock);
        for (const CapturedPacket& packet : packets)
            lines.push_back(m_formatter.Format(packet));
        m_changed.notify_all();
    }
    void OnMonitorEnd(std::vector<PacketStat> statistics, PacketSource::Counters capture) override
    {
        std::lock_guard guard(m_lock);
        stats = std::move(statistics);
        counters = capture;
        ended = true;
        m_changed.notify_all();
    }
    void OnMonitorError() override
    {
        std::lock_guard guard(m_lock);
        failed = true;
        m_changed.notify_all();
    }

    // Clears the lines and both flags between runs; stats and counters are left, to be overwritten
    // by the next end.
    void Reset()
    {
        std::lock_guard guard(m_lock);
        lines.clear();
        ended = failed = false;
    }

    // Waits (in real time, for the capture thread) until the condition holds.
    template <typename Condition> bool WaitFor(Condition condition)
    {
        std::unique_lock lock(m_lock);
        // Returns false after 10 seconds if the condition never holds, so a stuck run fails its
        // assertion instead of hanging.
        return m_changed.wait_for(lock, std::chrono::seconds(10), condition);
    }

    // Public for the assertions, which read them after WaitFor has seen the awaited change.
    std::vector<std::string> lines;
    std::vector<PacketStat> stats;
    PacketSource::Counters counters;
    bool ended = false;
    bool failed = false;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    PacketLineFormatter m_formatter;
};

// Runs IpMonitor against a QueuedSource and a clock that the test moves by hand.
class MonitorRun : public testing::Test
{
protected:
    // The first function opens the source: it records the interface asked for and, while m_refuse
    // is set, fails with an error. The second is the clock, read from m_now.
    MonitorRun()
        : m_monitor(
              [this](const LocalInterface& where,
                     std::string& error) -> std::unique_ptr<PacketSource> {
                  m_openedOn = where.name;
                  if (m_refuse) {
                      error = "Operation not permitted";
                      return nullptr;
                  }
                  return std::make_unique<QueuedSource>(m_shared);
              },
              [this] { return m_now.load(); })
    {
        m_monitor.SetReceiver(&m_recorder);
    }

    // The receiver is removed first. m_monitor, declared last, is then destroyed before the
    // recorder and shared state its callbacks and thread use.
    ~MonitorRun() override { m_monitor.RemoveReceiver(&m_recorder); }

    // Notifying under the shared lock wakes a waiting Dispatch at once.
    void Send(const Bytes& packet)
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->packets.push_back(packet);
        m_shared->wake.notify_all();
    }

    // Waits until the source has taken every queued packet and come back for more.
    void Drain()
    {
        std::unique_lock lock(m_shared->lock);
        // Waiting for two dispatches past the count seen now is what makes this work. Dispatch
        // seen+1 begins only after dispatch seen has returned, and seen+2 only after seen+1 has.
        // So every packet queued before Drain went to the sink in a dispatch that has since
        // finished. This needs the monitor to keep calling Dispatch.
        const int seen = m_shared->dispatches;
        ASSERT_TRUE(m_shared->wake.wait_for(lock, std::chrono::seconds(10), [&] {
            return m_shared->packets.empty() && m_shared->dispatches >= seen + 2;
        }));
    }

    // Packets are kept when their source or destination is this address.
    const LocalInterface m_local{"eth7", Ipv4Address("10.0.0.1")};
    std::shared_ptr<QueuedSource::Shared> m_shared = std::make_shared<QueuedSource::Shared>();
    // Atomic because the capture thread reads the clock while the test advances it. Expected
    // arrival texts are computed from this start value.
    std::atomic<std::time_t> m_now{1'800'000'000};
    std::string m_openedOn;
    bool m_refuse = false;
    Recorder m_recorder;
    IpMonitor m_monitor;
};

} // namespace

TEST_F(MonitorRun, KeepsPacketsToAndFromTheLocalAddressAndEndsWhenTheTimeIsUp)
{
    ASSERT_TRUE(m_monitor.Start(m_local, 10));
    EXPECT_EQ(m_openedOn, "eth7");
    EXPECT_TRUE(m_monitor.IsRunning());
    // While a run is going, a second Start returns false.
    EXPECT_FALSE(m_monitor.Start(m_local, 10)) << "a second run while one is going";

    struct Case
    {
        const char* source;
        const char* destination;
        std::uint8_t protocol;
        bool kept;
    };
    const Case cases[] = {
        {"10.0.0.2", "10.0.0.1", 6, true},
        {"10.0.0.1", "10.0.0.2", 6, true},
        {"10.0.0.1", "8.8.8.8", 17, true},
        {"10.0.0.2", "10.0.0.3", 6, false},   // neither end is ours
        {"10.0.0.1", "255.0.7.1", 17, false}, // from us to 255.0.x.x
        {"10.0.0.1", "255.1.0.1", 17, true},  // only 255.0 is left out
        {"10.0.0.1", "10.0.0.1", 1, true},    // to us, whoever sends
        {"255.0.0.9", "10.0.0.1", 2, true},   // to us from 255.0.x.x
        {"10.0.0.2", "10.0.0.1", 6, true},
        {"10.0.0.2", "10.0.0.1", 17, true},
    };
    // Eight of these ten cases are kept.
    std::size_t kept = 0;
    for (const Case& c : cases) {
        Send(Packet(c.source, c.destination, c.protocol));
        kept += c.kept;
    }
    // 19 bytes is one short of a 20-byte IPv4 header; the packet is ignored and the run goes on.
    Send(Bytes(19, 0x45)); // shorter than a header
    // All these packets are handled at the start time, before the clock moves.
    Drain();
    // One second short of the time: still counted.
    m_now += 9;
    // This is the ninth kept packet; its line carries time 1'800'000'009 and is checked below as
    // the last.
    Send(Packet("10.0.0.2", "10.0.0.1", 6));
    ++kept;
    // All nine lines have arrived before the clock reaches the end.
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.lines.size() == kept; }));
    EXPECT_TRUE(m_monitor.IsRunning());

    // Time is up: the run ends on its own, without a packet, and one that comes is not
    // counted.
    m_now += 1;
    Send(Packet("10.0.0.2", "10.0.0.1", 6));
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.ended; }));
    EXPECT_FALSE(m_monitor.IsRunning());
    // Still nine: the packet sent at the deadline was neither formatted nor counted.
    EXPECT_EQ(m_recorder.lines.size(), kept);
    // A line's time text is the monitor's clock when the packet was handled: the start for the
    // first line, nine seconds later for the last.
    EXPECT_EQ(m_recorder.lines.front(), "10.0.0.2 -> 10.0.0.1,协议类型TCP,收到时间:" +
                                            PacketLineFormatter::ArrivalText(1'800'000'000));
    EXPECT_EQ(m_recorder.lines.back(), "10.0.0.2 -> 10.0.0.1,协议类型TCP,收到时间:" +
                                           PacketLineFormatter::ArrivalText(1'800'000'009));

    std::size_t total = 0;
    const std::vector<StatisticsRow> rows = RowsOf(m_recorder.stats, total);
    const std::vector<StatisticsRow> expected = {
        {"10.0.0.2", "10.0.0.1", "TCP", "3"},  {"10.0.0.1", "10.0.0.2", "TCP", "1"},
        {"10.0.0.1", "8.8.8.8", "UDP", "1"},   {"10.0.0.1", "255.1.0.1", "UDP", "1"},
        {"10.0.0.1", "10.0.0.1", "ICMP", "1"}, {"255.0.0.9", "10.0.0.1", "IGMP", "1"},
        {"10.0.0.2", "10.0.0.1", "UDP", "1"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(total, kept);
    // The dropped count comes straight from QueuedSource::Statistics.
    EXPECT_EQ(m_recorder.counters.dropped, 7u);
}

TEST_F(MonitorRun, QuietNetworkStillEndsOnTime)
{
    // Starts a run of 65535 seconds; one second before the end, it must still be going.
    ASSERT_TRUE(m_monitor.Start(m_local, 65535));
    m_now += 65534;
    // At least one dispatch passes with the clock at 65534 before IsRunning is checked.
    Drain();
    EXPECT_TRUE(m_monitor.IsRunning());
    m_now += 1;
    // The last second ends the run with no packet at all.
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.ended; }));
    EXPECT_TRUE(m_recorder.lines.empty());
    EXPECT_TRUE(m_recorder.stats.empty());
    // The next run starts afresh.
    m_recorder.Reset();
    // The second run's five seconds count from its own start, 65535 seconds after the first run
    // began.
    ASSERT_TRUE(m_monitor.Start(m_local, 5));
    Send(Packet("10.0.0.2", "10.0.0.1", 6));
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.lines.size() == 1; }));
    m_now += 5;
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.ended; }));
    // The end statistics hold just this run's single packet.
    ASSERT_EQ(m_recorder.stats.size(), 1u);
    EXPECT_EQ(m_recorder.stats[0].count, 1u);
}

TEST_F(MonitorRun, CaptureFailuresEndTheRunWithoutStatistics)
{
    // With the factory refusing, Start still returns true. The failure arrives later through
    // OnMonitorError, and the run stops.
    m_refuse = true;
    ASSERT_TRUE(m_monitor.Start(m_local, 10));
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.failed; }));
    EXPECT_FALSE(m_monitor.IsRunning());
    // A failed run reports no statistics: OnMonitorEnd is not called.
    EXPECT_FALSE(m_recorder.ended);

    m_refuse = false;
    m_recorder.Reset();
    // This time the source opens, but its next dispatch reports failure.
    ASSERT_TRUE(m_monitor.Start(m_local, 10));
    {
        std::lock_guard guard(m_shared->lock);
        // Setting the flag under the lock and notifying makes the waiting Dispatch return false at
        // once.
        m_shared->fail = true;
        m_shared->wake.notify_all();
    }
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.failed; }));
    EXPECT_FALSE(m_monitor.IsRunning());
    EXPECT_FALSE(m_recorder.ended);
}

TEST_F(MonitorRun, ALaterReceiverGetsTheRestOfTheRun)
{
    ASSERT_TRUE(m_monitor.Start(m_local, 10));
    Send(Packet("10.0.0.2", "10.0.0.1", 6));
    ASSERT_TRUE(m_recorder.WaitFor([&] { return m_recorder.lines.size() == 1; }));

    // The first window closes; packets meanwhile reach nobody but are counted.
    m_monitor.RemoveReceiver(&m_recorder);
    Send(Packet("10.0.0.2", "10.0.0.1", 6));
    // The second packet is handled while no receiver is set.
    Drain();
    Recorder later;
    m_monitor.SetReceiver(&later);
    Send(Packet("10.0.0.1", "10.0.0.2", 17));
    // The packet before may still be in the batch under way, and then goes to it too.
    ASSERT_TRUE(later.WaitFor([&] {
        return !later.lines.empty() && later.lines.back().find("UDP") != std::string::npos;
    }));
    // Ten seconds end the run; the end reaches only the receiver set at that moment.
    m_now += 10;
    ASSERT_TRUE(later.WaitFor([&] { return later.ended; }));
    m_monitor.RemoveReceiver(&later);
    // The removed recorder keeps its one line and never sees the end.
    EXPECT_EQ(m_recorder.lines.size(), 1u);
    EXPECT_FALSE(m_recorder.ended);
    // The statistics still include the packet handled without a receiver: two TCP packets, then
    // one UDP.
    ASSERT_EQ(later.stats.size(), 2u);
    EXPECT_EQ(later.stats[0].count, 2u);
    EXPECT_EQ(later.stats[1].count, 1u);
}

TEST(IpMonitorLifetime, DestroyingTheMonitorEndsARunningCapture)
{
    auto shared = std::make_shared<QueuedSource::Shared>();
    Recorder recorder;
    {
        // The clock is fixed at 0, so the 100-second run never reaches its end while the monitor
        // lives.
        IpMonitor monitor(
            [&](const LocalInterface&, std::string&) -> std::unique_ptr<PacketSource> {
                return std::make_unique<QueuedSource>(shared);
            },
            [] { return std::time_t{0}; });
        monitor.SetReceiver(&recorder);
        ASSERT_TRUE(monitor.Start({"eth0", Ipv4Address("10.0.0.1")}, 100));
    }
    // Leaving the scope destroyed the running monitor. Its destructor returned even though the
    // source only ever times out, and no end was reported.
    EXPECT_FALSE(recorder.ended);
}

namespace {

// A UDP socket made in the named namespace's network stack, bound to port; usable from
// any thread afterwards.
int UdpSocketIn(const std::string& ns, std::uint16_t port)
{
    // The helper thread writes fd and the caller reads it after join, so no lock is needed.
    int fd = -1;
    // setns runs on its own thread so the test thread keeps its network namespace; a socket stays
    // in the namespace it was made in.
    std::thread([&] {
        const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // If the namespace cannot be opened or entered, fd stays -1.
        if (target < 0 || setns(target, CLONE_NEWNET) != 0)
            return;
        close(target);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        // A failed bind closes the socket and reports -1.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

// Sends count datagrams of the 7-byte text to address:port. ASSERT_EQ leaves this function at the
// first failed or short send.
void SendTo(int fd, const char* address, std::uint16_t port, int count)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = Ipv4Address(address);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(sendto(fd, "monitor", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 7);
}

} // namespace

// The test thread in the client namespace of the chain, where the local interface is
// the link to r1.
class IpMonitorCapture : public testing::Test
{
protected:
    void SetUp() override
    {
        // Without root, the fixture's tests are skipped before any namespace is made.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces and packet capture; runs in CI";
        ASSERT_EQ(chain.Up(), 0);
        // The interface found must be the client's link l1a, with address 10.77.1.1.
        const std::optional<LocalInterface> found = FindLocalInterface();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name, "l1a");
        EXPECT_EQ(DottedAddress(found->address), "10.77.1.1");
        local = *found;
    }

    test::NetChain chain;
    LocalInterface local;
};

// A real two-second run on the client's link: pings from r1, datagrams both ways, and
// datagrams to 255.0.x.x that are not kept.
TEST_F(IpMonitorCapture, CountsRealTrafficOnTheLink)
{
    // Both sockets are made before Start: the client's bound to 4000, r1's to 5000.
    const int client = UdpSocketIn(chain.Namespace("client"), 4000);
    const int router = UdpSocketIn(chain.Namespace("r1"), 5000);
    ASSERT_GE(client, 0);
    ASSERT_GE(router, 0);

    // Default-constructed, so the run uses a real capture source and the real clock.
    IpMonitor monitor;
    Recorder recorder;
    monitor.SetReceiver(&recorder);
    // The run lasts two seconds; all traffic below is sent within it, and the wait ends on either
    // end or failure.
    ASSERT_TRUE(monitor.Start(local, 2));
    // Three pings from r1 give three ICMP packets each way across the link.
    ASSERT_TRUE(chain.In("r1", "ping -q -c 3 -i 0.2 10.77.1.1 >/dev/null"));
    SendTo(client, "10.77.1.2", 5000, 5);
    SendTo(router, "10.77.1.1", 4000, 4);
    // These two datagrams leave the client for 255.0.x.x and so must not be counted.
    SendTo(client, "255.0.3.4", 9, 2);
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.ended || recorder.failed; }));
    monitor.RemoveReceiver(&recorder);
    close(client);
    close(router);
    ASSERT_FALSE(recorder.failed) << "see the client's log for the capture's reason";

    std::size_t total = 0;
    const std::vector<StatisticsRow> rows = RowsOf(recorder.stats, total);
    // Rows follow first appearance: the ping request from r1, its reply, the client's five
    // datagrams to r1, then r1's four back.
    const std::vector<StatisticsRow> expected = {
        {"10.77.1.2", "10.77.1.1", "ICMP", "3"},
        {"10.77.1.1", "10.77.1.2", "ICMP", "3"},
        {"10.77.1.1", "10.77.1.2", "UDP", "5"},
        {"10.77.1.2", "10.77.1.1", "UDP", "4"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(recorder.lines.size(), total);
    // The capture may drop nothing in this short run.
    EXPECT_EQ(recorder.counters.dropped, 0u);
    const std::string ping = "10.77.1.2 -> 10.77.1.1,协议类型ICMP,收到时间:";
    ASSERT_FALSE(recorder.lines.empty());
    EXPECT_EQ(recorder.lines.front().substr(0, ping.size()), ping);
}

TEST_F(IpMonitorCapture, WithoutCaptureRightsTheRunFails)
{
    // A child that gives up root tries to capture.
    const pid_t child = fork();
    if (child == 0) {
        // The group is changed before the user, since after setuid the child could no longer
        // change it. Exit code 2 marks a failed drop.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        IpMonitor monitor;
        Recorder recorder;
        monitor.SetReceiver(&recorder);
        // Start's result is not checked; the child only waits for OnMonitorError.
        monitor.Start(local, 2);
        const bool failed = recorder.WaitFor([&] { return recorder.failed; });
        monitor.RemoveReceiver(&recorder);
        // _exit leaves the forked copy without running destructors or exit handlers. Exit 0 means
        // the run failed without ending; otherwise 1.
        _exit(failed && !recorder.ended ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
