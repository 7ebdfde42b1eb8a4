// qelclient-capture: the packet monitor's capture for a client that holds no capability.
// It alone carries cap_net_raw,cap_net_admin: it opens the capture, drops every capability
// and streams the packets to stdout in the records of tools/CaptureRecord.h.
//
//   qelclient-capture <interface> <IPv4 address>
//
// The filter is the monitor's own, made here from the address, so a caller cannot widen
// what is captured. Nothing from the environment or a file is read.
#include "tools/CaptureRecord.h"
#include "tools/PcapOpen.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Exit codes, one per kind of failure.
constexpr int kUsage = 2;
constexpr int kNoCapture = 3;
constexpr int kPrivileges = 4;
constexpr int kOutput = 5;

// Most packets a dispatch hands over before the loop looks at signals and stdout again.
constexpr int kBatch = 256;
constexpr int kStatisticsMs = 200;

volatile sig_atomic_t g_stop = 0;

int Fail(int code, const std::string& message)
{
    // One line: a newline in pcap's text would split it.
    std::string line = "qelclient-capture: " + message;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    return code;
}

// An interface's name as the kernel allows it, and a real network device: names that libpcap
// would take for one of its other capture kinds (D-Bus, USB, Bluetooth) are refused.
bool ValidInterface(const char* name)
{
    const std::size_t length = strnlen(name, IFNAMSIZ);
    if (length == 0 || length >= IFNAMSIZ)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '@'))
            return false;
    }
    return if_nametoindex(name) != 0;
}

bool DropPrivileges()
{
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capset, &header, none) != 0)
        return false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // Checked, not trusted: a capability left would be kept for the whole run.
    __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, left) != 0)
        return false;
    for (const auto& set : left)
        if (set.effective || set.permitted || set.inheritable)
            return false;
    return true;
}

// Writes all of it; false when stdout is gone.
bool WriteAll(const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

struct Output
{
    bool ok = true;
    int error = 0;
    pcap_stat last{};
};

void WritePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
{
    auto* output = reinterpret_cast<Output*>(user);
    if (!output->ok)
        return;
    using namespace capture_record;
    const std::uint32_t captured = header->caplen < kSnapLength ? header->caplen : kSnapLength;
    std::uint8_t record[kPacketHeaderSize + kSnapLength];
    Put32(record, kPacket);
    Put64(record + 4, static_cast<std::uint64_t>(header->ts.tv_sec));
    Put32(record + 12, static_cast<std::uint32_t>(header->ts.tv_usec));
    Put32(record + 16, captured);
    Put32(record + 20, header->len);
    std::memcpy(record + kPacketHeaderSize, bytes, captured);
    output->ok = WriteAll(record, kPacketHeaderSize + captured);
    if (!output->ok)
        output->error = errno;
}

// Only when they changed: a quiet run writes nothing.
bool WriteStatistics(pcap_t* handle, Output& output)
{
    pcap_stat stats{};
    if (pcap_stats(handle, &stats) != 0 ||
        (stats.ps_recv == output.last.ps_recv && stats.ps_drop == output.last.ps_drop))
        return true;
    output.last = stats;
    using namespace capture_record;
    std::uint8_t record[kStatisticsSize];
    Put32(record, kStatistics);
    Put64(record + 4, stats.ps_recv);
    Put64(record + 12, stats.ps_drop);
    if (WriteAll(record, sizeof record))
        return true;
    output.error = errno;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Descriptors the caller left open are not this program's to hold.
    close_range(3, ~0U, 0);
    // Nothing below reads the environment; clearing it keeps libraries from doing so.
    clearenv();
    // A closed stdout is the end of the run, seen as EPIPE rather than a signal.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction term = {};
    term.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &term, nullptr);
    sigaction(SIGINT, &term, nullptr);

    if (argc != 3)
        return Fail(kUsage, "usage: qelclient-capture <interface> <IPv4 address>");
    if (!ValidInterface(argv[1]))
        return Fail(kUsage, "no such interface");
    in_addr address{};
    if (strnlen(argv[2], INET_ADDRSTRLEN) >= INET_ADDRSTRLEN ||
        inet_pton(AF_INET, argv[2], &address) != 1)
        return Fail(kUsage, "not an IPv4 address");

    std::string error;
    pcap_t* handle = OpenMonitorCapture(argv[1], address.s_addr, error);
    if (!DropPrivileges())
        return Fail(kPrivileges, "cannot drop privileges");
    if (!handle)
        return Fail(kNoCapture, error);

    using namespace capture_record;
    std::uint8_t start[kStartSize];
    Put32(start, kStart);
    Put32(start + 4, kVersion);
    Put32(start + 8, static_cast<std::uint32_t>(pcap_datalink(handle)));
    Put32(start + 12, kSnapLength);
    Output output;
    output.ok = WriteAll(start, sizeof start);
    if (!output.ok)
        output.error = errno;

    pollfd waits[2] = {{pcap_get_selectable_fd(handle), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    int code = 0;
    while (output.ok && !g_stop) {
        if (poll(waits, 2, kStatisticsMs) < 0 && errno != EINTR) {
            code = Fail(kNoCapture, "poll failed");
            break;
        }
        // The reader has gone: the window closed.
        if (waits[1].revents & (POLLERR | POLLHUP))
            break;
        const int handled =
            pcap_dispatch(handle, kBatch, WritePacket, reinterpret_cast<u_char*>(&output));
        if (handled == PCAP_ERROR) {
            code = Fail(kNoCapture, pcap_geterr(handle));
            break;
        }
        if (output.ok)
            output.ok = WriteStatistics(handle, output);
    }
    pcap_close(handle);
    if (!output.ok && code == 0 && output.error != EPIPE)
        code = Fail(kOutput, "cannot write: " + std::string(std::strerror(output.error)));
    return code;
}
