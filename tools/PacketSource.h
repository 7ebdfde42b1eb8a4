#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Where the packet monitor's packets come from: a live capture, or a test's own packets.
class PacketSource
{
public:
    // One captured IPv4 packet from its IP header on; length is what was captured of it.
    using Sink = std::function<void(const std::uint8_t* ip, std::size_t length)>;

    struct Counters
    {
        std::uint64_t seen = 0;    // packets the capture took
        std::uint64_t dropped = 0; // packets the kernel dropped for want of buffer
    };

    virtual ~PacketSource() = default;

    // Waits up to timeoutMs for packets and hands every one that is there to sink. False
    // on a capture failure, with the reason in error.
    virtual bool Dispatch(int timeoutMs, const Sink& sink, std::string& error) = 0;
    virtual Counters Statistics() = 0;
};
