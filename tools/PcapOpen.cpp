/*
 * Opens a libpcap handle for the monitor: fixed snap length, no promiscuous mode, immediate
 * delivery, an 8 MiB buffer, both directions, a kernel filter with the monitor's own rule, and
 * non-blocking reads. Link types outside KnownLinkType's list are refused. Each failure after
 * pcap_create closes the handle and returns null with the reason in error; on success the caller
 * owns the handle.
 */
#include "tools/PcapOpen.h"

#include "tools/CaptureRecord.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

namespace {

// 50,000 packets a second must not overflow while the thread hands a batch over.
constexpr int kBufferBytes = 8 << 20;

} // namespace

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

pcap* OpenMonitorCapture(const std::string& interface, std::uint32_t address, std::string& error)
{
    char message[PCAP_ERRBUF_SIZE] = "";
    pcap_t* handle = pcap_create(interface.c_str(), message);
    if (!handle) {
        error = message;
        return nullptr;
    }
    auto fail = [&](const std::string& what) -> pcap* {
        error = what;
        pcap_close(handle);
        return nullptr;
    };
    pcap_set_snaplen(handle, static_cast<int>(capture_record::kSnapLength));
    pcap_set_promisc(handle, 0);
    // Immediate mode hands packets over as they arrive instead of when the buffer fills, so
    // batches go out on time.
    pcap_set_immediate_mode(handle, 1);
    pcap_set_buffer_size(handle, kBufferBytes);
    // Activation applies the settings above; positive warnings are accepted and only negative
    // results fail.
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
    char local[INET_ADDRSTRLEN] = "";
    in_addr in{};
    in.s_addr = address;
    // The address is in network order as in the packet, so inet_ntop gives the dotted text the
    // filter needs, such as 192.168.1.5.
    inet_ntop(AF_INET, &in, local, sizeof local);
    const std::string host = local;
    const std::string rule =
        "ip and (dst host " + host + " or (src host " + host + " and not dst net 255.0.0.0/16))";
    bpf_program program{};
    if (pcap_compile(handle, &program, rule.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
        return fail(pcap_geterr(handle));
    const int filtered = pcap_setfilter(handle, &program);
    // The compiled code is freed on both outcomes of pcap_setfilter.
    pcap_freecode(&program);
    if (filtered != 0)
        return fail(pcap_geterr(handle));
    if (pcap_setnonblock(handle, 1, message) != 0)
        return fail(message);
    // Callers wait on this descriptor with poll, so a handle without one is refused.
    if (pcap_get_selectable_fd(handle) < 0)
        return fail("no descriptor to wait on");
    return handle;
}
