#pragma once

#include "platform/LocalInterface.h"
#include "tools/PacketSource.h"

#include <memory>
#include <string>

struct pcap;

// Live capture with libpcap of the IPv4 packets in and out of one interface. The kernel
// filter passes only packets the monitor keeps, and only their first bytes are copied.
class PcapSource : public PacketSource
{
public:
    // Needs CAP_NET_RAW; nothing and the reason in error when the capture cannot start.
    static std::unique_ptr<PacketSource> Open(const LocalInterface& where, std::string& error);
    ~PcapSource() override;

    bool Dispatch(int timeoutMs, const Sink& sink, std::string& error) override;
    Counters Statistics() override;

    // Offset of the IPv4 header in a frame of the link type, or -1 when the frame holds
    // none.
    static int IpOffset(int linkType, const std::uint8_t* frame, std::size_t length);

private:
    PcapSource(pcap* handle, int linkType, int fd);

    pcap* m_pcap;
    int m_linkType;
    int m_fd;
    const Sink* m_sink = nullptr;
};
