/*
 * Wraps one libpcap handle opened by OpenMonitorCapture as a PacketSource. Open builds the object
 * from the handle's link type and selectable descriptor. Dispatch waits on that descriptor and
 * then hands the IPv4 part of each captured frame to the caller's sink, with IpOffset finding
 * where the IPv4 header starts for each link type. The object owns the handle and closes it on
 * destruction.
 */
#include "tools/PcapSource.h"

#include "tools/PcapOpen.h"

#include <cerrno>
#include <pcap/pcap.h>
#include <poll.h>

namespace {

std::uint16_t Be16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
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
            // The inner EtherType sits in the last two bytes of each 4-byte tag. Worked: with one
            // 802.1Q tag, 0x8100 at bytes 12–13 sends the read to bytes 16–17 and moves the offset
            // to 18. A tag cut short by length leaves a tag type, which fails the check below.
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
    // The version nibble is the only check for the link types that test no length or type above.
    // It also rejects non-IPv4 bytes after any link header.
    if (length < offset + 1 || frame[offset] >> 4 != 4)
        return -1;
    return static_cast<int>(offset);
}

std::unique_ptr<PacketSource> PcapSource::Open(const LocalInterface& where, std::string& error)
{
    pcap_t* handle = OpenMonitorCapture(where.name, where.address, error);
    if (!handle)
        return nullptr;
    return std::unique_ptr<PacketSource>(
        new PcapSource(handle, pcap_datalink(handle), pcap_get_selectable_fd(handle)));
}

PcapSource::PcapSource(pcap* handle, int linkType, int fd)
    : m_pcap(handle), m_linkType(linkType), m_fd(fd)
{
}

PcapSource::~PcapSource()
{
    // m_fd belongs to the handle and is not closed separately.
    pcap_close(m_pcap);
}

bool PcapSource::Dispatch(int timeoutMs, const Sink& sink, std::string& error)
{
    pollfd wait{m_fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) < 0 && errno != EINTR) {
        error = "poll failed";
        return false;
    }
    // The capture-less lambda reaches the sink only through this pointer, so m_sink is set just
    // for the span of pcap_dispatch. The count of -1 handles every packet the buffer holds, even
    // after a poll timeout or interruption.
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
    // A failed read gives zeroed counters rather than an error.
    if (pcap_stats(m_pcap, &stats) != 0)
        return {};
    return {stats.ps_recv, stats.ps_drop};
}
