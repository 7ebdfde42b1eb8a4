#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>

// One ping series: ICMP echo requests built and read by the client itself, one text line
// per event reported to the caller.
class PingEngine
{
public:
    // The tag each line carries; the dialog adds kSeparator for its own empty lines.
    enum LineKind : int
    {
        kNotice = 0,
        kHeader = 1,
        kReply = 2,
        kTimeout = 3,
        kSeparator = 4,
    };

    using Output = std::function<void(LineKind kind, const std::string& text)>;

    static constexpr int kDataBytes = 32;
    static constexpr int kRequestBytes = 45;

    // Sends count requests to host (a name or a dotted address), waiting up to a second
    // for each reply. Ends early once stop is set. True when the request loop ran, false
    // when the series ended before it (no socket, unknown host).
    static bool Run(const std::string& host, std::uint32_t count, const Output& output,
                    const std::atomic<bool>& stop);

    // The echo request as sent, with the next identifier and sequence of the process.
    static void BuildRequest(unsigned char (&buffer)[kRequestBytes], std::uint32_t sendTick);
    // The Internet checksum, in the byte order the buffer holds it.
    static std::uint16_t Checksum(const unsigned char* data, std::size_t size);

    // What a reply tells; the source and, from the ping socket, the TTL come with the read.
    struct Reply
    {
        in_addr source{};
        int ttl = 0;
        std::uint32_t sentTick = 0;
    };
    // Whether a received datagram is the reply to this request: other traffic (our own
    // requests on loopback, other programs' echoes, errors) reaches a raw socket too. From
    // the raw socket (datagram false) it starts with the IP header, from the kernel's ping
    // socket with the ICMP message.
    static bool ParseReply(bool datagram, const unsigned char* data, std::size_t size,
                           const unsigned char (&request)[kRequestBytes], Reply& reply);
};
