#include "tools/PcapSource.h"

#include "tools/MonitorText.h"

#include <cerrno>
#include <pcap/pcap.h>
#include <poll.h>

namespace {

// Room for any link header plus the 20 bytes of IP header the monitor reads.
constexpr int kSnapLength = 128;
// 50,000 packets a second must not overflow while the thread hands a batch over.
constexpr int kBufferBytes = 8 << 20;

std::uint16_t Be16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

bool KnownLinkType(int linkType)
{
    switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
        return true;
    default:
        return false;
    }
}

} // namespace

int PcapSource::IpOffset(int linkType, const std::uint8_t* frame, std::size_t length)
{
    constexpr std::uint16_t kIPv4 = 0x0800;
    std::size_t offset = 0;
    switch (linkType) {
    case DLT_EN10MB: {
        offset = 14;
        if (length < offset)
            return -1;
        std::uint16_t type = Be16(frame + 12);
        // VLAN tags, one or two.
        while ((type == 0x8100 || type == 0x88A8) && length >= offset + 4) {
            type = Be16(frame + offset - 2 + 4);
            offset += 4;
        }
        if (type != kIPv4)
            return -1;
        break;
    }
    case DLT_LINUX_SLL:
        offset = 16;
        if (length < offset || Be16(frame + 14) != kIPv4)
            return -1;
        break;
    case DLT_LINUX_SLL2:
        offset = 20;
        if (length < offset || Be16(frame) != kIPv4)
            return -1;
        break;
    case DLT_NULL:
    case DLT_LOOP:
        offset = 4;
        break;
    case DLT_RAW:
    case DLT_IPV4:
        break;
    default:
        return -1;
    }
    if (length < offset + 1 || frame[offset] >> 4 != 4)
        return -1;
    return static_cast<int>(offset);
}

std::unique_ptr<PacketSource> PcapSource::Open(const LocalInterface& where, std::string& error)
{
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_t* handle = pcap_create(where.name.c_str(), message);
    if (!handle) {
        error = message;
        return nullptr;
    }
    auto fail = [&](const std::string& what) {
        error = what;
        pcap_close(handle);
        return nullptr;
    };
    pcap_set_snaplen(handle, kSnapLength);
    pcap_set_promisc(handle, 0);
    pcap_set_immediate_mode(handle, 1);
    pcap_set_buffer_size(handle, kBufferBytes);
    const int activated = pcap_activate(handle);
    if (activated < 0) {
        const std::string detail = pcap_geterr(handle);
        return fail(std::string(pcap_statustostr(activated)) +
                    (detail.empty() ? "" : ": " + detail));
    }
    const int linkType = pcap_datalink(handle);
    if (!KnownLinkType(linkType))
        return fail("link type " + std::to_string(linkType) + " is not supported");
    if (pcap_setdirection(handle, PCAP_D_INOUT) != 0)
        return fail(pcap_geterr(handle));

    // The monitor's own rule, in the kernel: to this address, or from it and not to
    // 255.0.x.x. The monitor checks it again; the filter only spares the copies.
    const std::string local = DottedAddress(where.address);
    const std::string rule =
        "ip and (dst host " + local + " or (src host " + local + " and not dst net 255.0.0.0/16))";
    bpf_program program{};
    if (pcap_compile(handle, &program, rule.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
        return fail(pcap_geterr(handle));
    const int filtered = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (filtered != 0)
        return fail(pcap_geterr(handle));
    if (pcap_setnonblock(handle, 1, message) != 0)
        return fail(message);
    const int fd = pcap_get_selectable_fd(handle);
    if (fd < 0)
        return fail("no descriptor to wait on");
    return std::unique_ptr<PacketSource>(new PcapSource(handle, linkType, fd));
}

PcapSource::PcapSource(pcap* handle, int linkType, int fd)
    : m_pcap(handle), m_linkType(linkType), m_fd(fd)
{
}

PcapSource::~PcapSource()
{
    pcap_close(m_pcap);
}

bool PcapSource::Dispatch(int timeoutMs, const Sink& sink, std::string& error)
{
    pollfd wait{m_fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) < 0 && errno != EINTR) {
        error = "poll failed";
        return false;
    }
    m_sink = &sink;
    const int handled = pcap_dispatch(
        m_pcap, -1,
        [](u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
            auto* self = reinterpret_cast<PcapSource*>(user);
            const int offset = IpOffset(self->m_linkType, bytes, header->caplen);
            if (offset >= 0)
                (*self->m_sink)(bytes + offset, header->caplen - static_cast<unsigned>(offset));
        },
        reinterpret_cast<u_char*>(this));
    m_sink = nullptr;
    if (handled == PCAP_ERROR) {
        error = pcap_geterr(m_pcap);
        return false;
    }
    return true;
}

PacketSource::Counters PcapSource::Statistics()
{
    pcap_stat stats{};
    if (pcap_stats(m_pcap, &stats) != 0)
        return {};
    return {stats.ps_recv, stats.ps_drop};
}
