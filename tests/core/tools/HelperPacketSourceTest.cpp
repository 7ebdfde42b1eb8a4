// The packet monitor's capture through qelclient-capture: the stream reader against
// broken and hostile bytes, and (root) the helper with and without its capabilities, run
// by a process that holds none, in a namespace of the test's own.
#include "tools/HelperPacketSource.h"
#include "tools/CaptureRecord.h"
#include "tools/CaptureRecordReader.h"
#include "tools/IpMonitor.h"
#include "tools/LiveCapture.h"
#include "tools/MonitorText.h"

#include "tests/support/LoopbackNamespace.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace capture_record;

// Builds a start record as the reader expects it: kind, version, a fixed 1 and the snap length,
// each a 32-bit field at offsets 0, 4, 8 and 12. The parameters let cases give a wrong version or
// snap length.
Bytes Start(std::uint32_t version = kVersion, std::uint32_t snap = kSnapLength)
{
    Bytes bytes(kStartSize);
    Put32(bytes.data(), kStart);
    Put32(bytes.data() + 4, version);
    Put32(bytes.data() + 8, 1);
    Put32(bytes.data() + 12, snap);
    return bytes;
}

// A packet record that says it holds captured bytes; it holds present of them.
Bytes Packet(std::uint32_t captured, std::uint32_t original, std::size_t present)
{
    // The values at offsets 4 and 12 are the same for every case, while captured and original go
    // at 16 and 20. present decides how many data bytes follow the header, so a record can claim
    // more bytes than it holds.
    Bytes bytes(kPacketHeaderSize + present, 0x45);
    Put32(bytes.data(), kPacket);
    Put64(bytes.data() + 4, 1700000000);
    Put32(bytes.data() + 12, 5);
    Put32(bytes.data() + 16, captured);
    Put32(bytes.data() + 20, original);
    return bytes;
}

Bytes Statistics(std::uint64_t seen, std::uint64_t dropped)
{
    Bytes bytes(kStatisticsSize);
    Put32(bytes.data(), kStatistics);
    Put64(bytes.data() + 4, seen);
    Put64(bytes.data() + 12, dropped);
    return bytes;
}

Bytes Prefix(const Bytes& bytes, std::size_t length)
{
    // length must not exceed bytes.size(); the cases use this to cut a record short.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What the reader made of a stream: the records' kinds and lengths, then how it stopped.
std::string Read(const Bytes& stream, std::size_t chunk)
{
    // Each chunk is appended and every complete record is taken before the next chunk, so the
    // result must not depend on where the chunks split.
    CaptureRecordReader reader;
    std::string seen;
    std::string error;
    CaptureRecordReader::Record record;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        reader.Append(stream.data() + at, std::min(chunk, stream.size() - at));
        for (;;) {
            const CaptureRecordReader::Result result = reader.Next(record, error);
            // Bad ends the read and nothing after it is looked at, which the case of a good record
            // after bad bytes relies on.
            if (result == CaptureRecordReader::Result::Bad)
                return seen + "bad";
            if (result == CaptureRecordReader::Result::NeedMore)
                break;
            // Kinds print as numbers; the expected strings show a start as 1, a packet as 2 and
            // statistics as 3.
            seen += std::to_string(record.kind);
            if (record.kind == kPacket)
                seen += "/" + std::to_string(record.length);
            if (record.kind == kStatistics)
                seen += "/" + std::to_string(record.seen) + "," + std::to_string(record.dropped);
            seen += " ";
        }
    }
    // more means the stream ran out while the reader still wanted bytes, including when an
    // incomplete record was left over.
    return seen + "more";
}

} // namespace

TEST(CaptureRecordReader, TakesTheStreamApartAndRefusesWhatIsWrong)
{
    const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03};
    struct Case
    {
        const char* name;
        Bytes stream;
        std::string expected;
    };
    // The snap-length cases accept 128 captured bytes and refuse 129, so the limit lies between
    // them. A captured length above the original, a record before the start, a second start, and a
    // wrong version or snap length are each refused, while a short record only waits for more
    // bytes.
    const Case cases[] = {
        {"nothing", {}, "more"},
        {"start", Start(), "1 more"},
        {"truncated start", Prefix(Start(), 10), "more"},
        {"packets and statistics",
         Join({Start(), Packet(62, 62, 62), Packet(128, 1500, 128), Packet(0, 0, 0),
               Statistics(3, 1)}),
         "1 2/62 2/128 2/0 3/3,1 more"},
        {"truncated packet", Join({Start(), Packet(60, 60, 59)}), "1 more"},
        {"truncated packet header", Join({Start(), Prefix(Packet(60, 60, 60), 20)}), "1 more"},
        {"larger than the snap length", Join({Start(), Packet(129, 1500, 129)}), "1 bad"},
        {"length near 4 GiB", Join({Start(), Packet(0xffffffff, 0xffffffff, 16)}), "1 bad"},
        {"captured more than sent", Join({Start(), Packet(60, 40, 60)}), "1 bad"},
        {"packet before the start", Join({Packet(20, 20, 20), Start()}), "bad"},
        {"garbage", garbage, "bad"},
        {"garbage after the start", Join({Start(), garbage}), "1 bad"},
        {"second start", Join({Start(), Start()}), "1 bad"},
        {"other version", Start(2), "bad"},
        {"other snap length", Start(kVersion, 65535), "bad"},
        {"good after bad is not read", Join({Start(), garbage, Packet(20, 20, 20)}), "1 bad"},
    };
    for (const Case& c : cases) {
        // Whole, and a byte at a time as a slow pipe hands it over.
        EXPECT_EQ(Read(c.stream, c.stream.size() + 1), c.expected) << c.name;
        EXPECT_EQ(Read(c.stream, 1), c.expected) << c.name << " (a byte at a time)";
    }
}

TEST(HelperPacketSource, AMissingHelperIsAFailure)
{
    std::string error;
    // With an empty path Open returns null with the not-found message; a path that does not exist
    // fails later, when the helper is started.
    EXPECT_EQ(HelperPacketSource::Open({"lo", htonl(INADDR_LOOPBACK)}, "", error), nullptr);
    EXPECT_EQ(error, "qelclient-capture not found");
    EXPECT_EQ(
        HelperPacketSource::Open({"lo", htonl(INADDR_LOOPBACK)}, "/nonexistent/helper", error),
        nullptr);
    EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
}

TEST(HelperPacketSource, FindsTheHelperBesideTheProgramThenInLibexec)
{
    // The libexec folder is looked up relative to the program's parent folder, so an absolute
    // QEL_LIBEXECDIR cannot be placed under the temporary root.
    if (std::filesystem::path(QEL_LIBEXECDIR).is_absolute())
        GTEST_SKIP() << "the libexec folder is configured absolute, not beside the program";
    char name[] = "/tmp/qel-helper-find-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::filesystem::path root = name;
    const std::filesystem::path bin = root / "bin";
    const std::filesystem::path libexec = root / QEL_LIBEXECDIR / "qelclient";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(libexec);
    const auto place = [](const std::filesystem::path& path, std::filesystem::perms mode) {
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, mode);
    };
    const auto executable = std::filesystem::perms(0755);

    // The order of steps checks the search: at first nothing is found, then a non-executable file
    // in libexec is skipped, then the executable one there is found, and finally a copy in bin,
    // beside the program, is preferred over it.
    EXPECT_EQ(HelperPacketSource::FindHelperFor(bin.string()), "");
    place(libexec / "qelclient-capture", std::filesystem::perms(0644));
    EXPECT_EQ(HelperPacketSource::FindHelperFor(bin.string()), "") << "not executable";
    std::filesystem::permissions(libexec / "qelclient-capture", executable);
    EXPECT_EQ(HelperPacketSource::FindHelperFor(bin.string()),
              (libexec / "qelclient-capture").string());
    place(bin / "qelclient-capture", executable);
    EXPECT_EQ(HelperPacketSource::FindHelperFor(bin.string()),
              (bin / "qelclient-capture").string());
    std::filesystem::remove_all(root);
}

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kDatagrams = 5;

// Exit codes of the unprivileged child.
enum Outcome
{
    kReported = 0, // the datagrams reached the receiver
    kRefused = 10, // the capture could not be had and the run said so
    // Each code from here on names the check in MonitorAsNobody that failed, so the value the
    // parent receives shows which step went wrong.
    kStillPrivileged = 20,
    kNoEnd = 21,
    kWrongCount = 22,
    kNoStatistics = 23,
    kUnexpectedFailure = 24,
    kWrongReason = 25,
    kHelperKeptPrivileges = 26,
};

// The running helper, a child of this process, holds no capability and may gain none.
bool HelperDroppedPrivileges()
{
    // Scans the status file of every entry in /proc for children of this process named after the
    // helper, reading each key: value line into a map. An entry without a readable status yields
    // empty fields and is skipped.
    int helpers = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::map<std::string, std::string> fields;
        for (std::string line; std::getline(status, line);) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const std::size_t value = line.find_first_not_of(" \t", colon + 1);
            fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
        }
        // The kernel's Name field holds at most 15 characters, so the helper's name is cut to the
        // same length before comparing.
        if (fields["PPid"] != std::to_string(getpid()) ||
            fields["Name"] != std::string("qelclient-capture").substr(0, 15))
            continue;
        ++helpers;
        const std::string none = "0000000000000000";
        // All four capability sets must be zero and NoNewPrivs must be set, so the helper neither
        // holds a capability nor can gain one through exec.
        if (fields["CapEff"] != none || fields["CapPrm"] != none || fields["CapInh"] != none ||
            fields["CapAmb"] != none || fields["NoNewPrivs"] != "1")
            return false;
    }
    // Exactly one such helper must be found; finding none, or a second one, counts as failure.
    return helpers == 1;
}

// Records the monitor's callbacks under m_lock, and each callback notifies m_changed. WaitFor
// checks its condition with the lock held, for up to ten seconds.
class Collector : public IpMonitorReceiver
{
public:
    void OnMonitorPackets(std::vector<CapturedPacket> packets) override
    {
        std::lock_guard guard(m_lock);
        for (const CapturedPacket& packet : packets)
            if (packet.header[9] == 17)
                ++datagrams;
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
    bool Failed()
    {
        std::lock_guard guard(m_lock);
        return failed;
    }
    template <typename Condition> bool WaitFor(Condition condition)
    {
        std::unique_lock lock(m_lock);
        // Returns false when ten seconds pass with the condition still false.
        return m_changed.wait_for(lock, std::chrono::seconds(10), condition);
    }

    int datagrams = 0;
    std::vector<PacketStat> stats;
    PacketSource::Counters counters;
    bool ended = false;
    bool failed = false;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// In the child, as nobody: a monitoring run through the helper while datagrams go to
// 127.0.0.1.
Outcome MonitorAsNobody(const std::string& helper)
{
    // Supplementary groups are dropped first, then the group, then the user, because once the user
    // is no longer root, setgid and setgroups would be refused. ProcessMayCapture must be false
    // afterwards, or the run would not be unprivileged.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
        ProcessMayCapture())
        return kStillPrivileged;
    const LocalInterface where{"lo", htonl(INADDR_LOOPBACK)};
    std::string reason;
    // The monitor reads the time from now, so the test ends the run by moving now forward instead
    // of waiting.
    std::atomic<std::time_t> now{1000};
    IpMonitor monitor(
        [&](const LocalInterface& at, std::string& error) {
            auto source = HelperPacketSource::Open(at, helper, error);
            reason = error;
            return source;
        },
        [&] { return now.load(); });
    Collector collector;
    monitor.SetReceiver(&collector);
    // A capture that cannot be had is reported before Start returns.
    monitor.Start(where, 60);
    // Failed here means Open refused the capture, which is the expected result when the helper
    // lacks its capabilities.
    if (collector.Failed()) {
        monitor.RemoveReceiver(&collector);
        std::fprintf(stderr, "capture refused: %s\n", reason.c_str());
        // pcap's own words for a capture without CAP_NET_RAW.
        return reason.find("permission") != std::string::npos ? kRefused : kWrongReason;
    }

    // The receiver binds port 0 on loopback, and getsockname returns the port the kernel chose, so
    // the datagrams have a real destination.
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof to;
    if (bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &size) != 0)
        return kUnexpectedFailure;
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < kDatagrams; ++i)
        if (sendto(sender, "monitor", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 7)
            return kUnexpectedFailure;
    // The result of this wait is not checked here; the counts below decide the outcome.
    collector.WaitFor([&] { return collector.datagrams >= kDatagrams || collector.failed; });
    // This is checked while the run is still going, because the helper must be alive to be found
    // in /proc.
    if (!HelperDroppedPrivileges())
        return kHelperKeptPrivileges;
    // The run's time is up; the next wait ends it.
    now += 60;
    // The end arrives through OnMonitorEnd, which also brings the statistics and capture counters
    // checked below.
    const bool ended = collector.WaitFor([&] { return collector.ended || collector.failed; });
    monitor.RemoveReceiver(&collector);
    close(sender);
    close(receiver);
    std::fprintf(stderr, "datagrams %d, seen %llu, failed %d\n", collector.datagrams,
                 static_cast<unsigned long long>(collector.counters.seen), collector.failed);
    if (collector.failed)
        return kUnexpectedFailure;
    if (!ended)
        return kNoEnd;
    // All five datagrams must each be seen once and summarised as a single UDP entry with a count
    // of 5.
    if (collector.datagrams != kDatagrams || collector.stats.size() != 1 ||
        collector.stats[0].count != kDatagrams || collector.stats[0].protocol != 17)
        return kWrongCount;
    // counters.seen may include other packets, but it must cover at least the five datagrams.
    if (collector.counters.seen < kDatagrams)
        return kNoStatistics;
    return kReported;
}

} // namespace

// The built helper copied to a folder of the build tree, where file capabilities count
// (a temporary folder may be mounted nosuid), in a loopback namespace of the test's own.
class HelperCapture : public testing::Test
{
protected:
    // Skips without root. Otherwise it copies the built helper into a new folder two levels above
    // the helper's own folder, opens that folder to every user, and enters a loopback network
    // namespace so that the capture and the datagrams stay inside it.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace, setcap and a change of user; "
                            "runs in CI";
        const std::filesystem::path built = QEL_CAPTURE_HELPER;
        std::string folder = (built.parent_path().parent_path() / "capture-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        m_folder = folder;
        struct statvfs fs
        {
        };
        ASSERT_EQ(statvfs(m_folder.c_str(), &fs), 0);
        // On a nosuid mount the capabilities set by setcap would be ignored, and the privileged
        // test would fail for the wrong reason.
        if (fs.f_flag & ST_NOSUID)
            GTEST_SKIP() << "the build tree is mounted nosuid: file capabilities do not count";
        // nobody runs it from here.
        std::filesystem::permissions(m_folder, std::filesystem::perms(0755));
        m_helper = (m_folder / "qelclient-capture").string();
        std::filesystem::copy_file(built, m_helper);
        std::filesystem::permissions(m_helper, std::filesystem::perms(0755));
        // The namespace is entered last, after the file steps, so everything that follows, the
        // forked child included, runs inside it.
        ASSERT_TRUE(m_namespace.Enter());
    }
    void TearDown() override
    {
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    bool SetCapabilities()
    {
        // +ep puts both capabilities in the file's permitted and effective sets, so the helper
        // holds them after exec even when nobody runs it.
        const std::string command = "setcap cap_net_raw,cap_net_admin+ep '" + m_helper + "'";
        return std::system(command.c_str()) == 0;
    }

    int RunAsNobody()
    {
        // The user switch happens in a forked child, so the test process stays root for TearDown
        // and for later tests.
        const pid_t child = fork();
        if (child == 0) {
            // The child never returns to the test runner, whatever happens in it.
            int code = kUnexpectedFailure;
            try {
                code = MonitorAsNobody(m_helper);
            } catch (...) {
            }
            _exit(code);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    std::filesystem::path m_folder;
    std::string m_helper;
    test::LoopbackNamespace m_namespace;
};

// With capabilities on the file, the unprivileged run must see the datagrams, and the helper must
// have dropped those capabilities by the time it is checked.
TEST_F(HelperCapture, AnUnprivilegedMonitorSeesDatagramsThroughTheHelper)
{
    ASSERT_TRUE(SetCapabilities()) << "setcap (libcap2-bin) failed";
    EXPECT_EQ(RunAsNobody(), kReported);
}

// Without setcap the copy holds no capabilities, so pcap's permission error must come back through
// Open.
TEST_F(HelperCapture, WithoutItsCapabilitiesTheHelperReportsTheCaptureError)
{
    EXPECT_EQ(RunAsNobody(), kRefused);
}
