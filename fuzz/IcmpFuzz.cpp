// ICMP from anyone reaches the ping's and the route trace's sockets: whatever the bytes, the
// readers stay inside what was received and take only answers to the probe that was sent.
// The kernel's own parts of a read (sender, control messages) are well formed, with what the
// network put into them.
#include "fuzz/SeedMode.h"
#include "tools/PingEngine.h"
#include "tools/RouteTracer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kIdentifier = 0x4d2a;
constexpr std::uint16_t kSequence = 3;
constexpr std::uint32_t kTarget = 0x0a4d0402; // 10.77.4.2

enum Reader : std::uint8_t
{
    kPingRaw,
    kPingDatagram,
    kTraceRaw,
    kTraceDatagramReply,
    kTraceQueuedError,
    kReaders
};

in_addr Target()
{
    in_addr address{};
    address.s_addr = htonl(kTarget);
    return address;
}

// The first request of the process, the same in every run.
const unsigned char (&PingRequest())[PingEngine::kRequestBytes]
{
    static unsigned char request[PingEngine::kRequestBytes];
    static const bool built = (PingEngine::BuildRequest(request, 0x01020304), true);
    (void)built;
    return request;
}

bool AnswersTheProbe(std::uint8_t type)
{
    return type == 0 || type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Takes the input from the front; past its end, zeros.
class Cursor
{
public:
    Cursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    Bytes Take(std::size_t count)
    {
        count = std::min(count, m_size - m_at);
        const Bytes bytes(m_data + m_at, m_data + m_at + count);
        m_at += count;
        return bytes;
    }
    Bytes Rest() { return Take(m_size - m_at); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// A read from the datagram socket as recvmsg hands it over. One byte of flags: bit 0 an IPv4
// sender, bit 1 the target as the sender (else its address follows), bit 2 a short name
// (its length follows), bit 3 control messages cut off, bits 4-5 how many follow (a byte of
// type, a byte of length, the payload). The data is the rest.
class DatagramRead
{
public:
    static constexpr std::uint8_t kIpv4 = 1;
    static constexpr std::uint8_t kFromTarget = 2;
    static constexpr std::uint8_t kShortName = 4;
    static constexpr std::uint8_t kCut = 8;
    static constexpr int kTypes[] = {IP_RECVERR, IP_RECVOPTS, IP_TTL, IP_PKTINFO};

    explicit DatagramRead(Cursor& input)
    {
        const std::uint8_t flags = input.Byte();
        m_from.sin_family = (flags & kIpv4) ? AF_INET : AF_UNSPEC;
        m_from.sin_addr = Target();
        if (!(flags & kFromTarget)) {
            const Bytes address = input.Take(4);
            if (!address.empty())
                std::memcpy(&m_from.sin_addr, address.data(), address.size());
        }
        m_message.msg_name = &m_from;
        m_message.msg_namelen = sizeof m_from;
        if (flags & kShortName)
            m_message.msg_namelen = input.Byte() % sizeof m_from;
        std::size_t used = 0;
        for (int i = 0; i < (flags >> 4 & 3); ++i) {
            const std::uint8_t type = input.Byte();
            const Bytes payload = input.Take(input.Byte() % 65);
            auto* c = reinterpret_cast<cmsghdr*>(m_control + used);
            c->cmsg_len = CMSG_LEN(payload.size());
            // Now and then another level's message with the same number.
            c->cmsg_level = (type & 0x1c) == 0x1c ? SOL_SOCKET : IPPROTO_IP;
            c->cmsg_type = kTypes[type & 3];
            if (!payload.empty())
                std::memcpy(CMSG_DATA(c), payload.data(), payload.size());
            used += CMSG_SPACE(payload.size());
        }
        m_message.msg_control = used ? m_control : nullptr;
        m_message.msg_controllen = used;
        if (flags & kCut)
            m_message.msg_flags |= MSG_CTRUNC;
        // The data exactly as long as received, so that reading past it is caught.
        m_data = input.Rest();
        m_iov = {m_data.data(), m_data.size()};
        m_message.msg_iov = &m_iov;
        m_message.msg_iovlen = 1;
    }
    DatagramRead(const DatagramRead&) = delete;
    DatagramRead& operator=(const DatagramRead&) = delete;

    const msghdr& Get() const { return m_message; }
    std::size_t Size() const { return m_data.size(); }

private:
    sockaddr_in m_from{};
    alignas(cmsghdr) std::uint8_t m_control[3 * CMSG_SPACE(64)] = {};
    Bytes m_data;
    iovec m_iov{};
    msghdr m_message{};
};

void PingRead(bool datagram, const Bytes& data)
{
    PingEngine::Reply reply;
    if (!PingEngine::ParseReply(datagram, data.data(), data.size(), PingRequest(), reply))
        return;
    // Only a reply that carries the request's sequence counts.
    const std::size_t icmp = datagram ? 0 : 4u * (data[0] & 0x0fu);
    if (data[icmp] != 0 || std::memcmp(&data[icmp + 6], &PingRequest()[6], 2) != 0)
        std::abort();
}

void TraceRaw(const Bytes& data, in_addr source)
{
    const auto answer =
        RouteTracer::MatchRawAnswer(data.data(), data.size(), kIdentifier, Target(), source);
    if (!answer)
        return;
    if (!AnswersTheProbe(answer->type) || answer->size != data.size())
        std::abort();
    RouteTracer tracer;
    tracer.Take(*answer);
}

void TraceDatagram(Reader reader, Cursor& input)
{
    const DatagramRead read(input);
    const auto answer =
        reader == kTraceDatagramReply
            ? RouteTracer::MatchDatagramReply(read.Get(), read.Size(), kIdentifier, kSequence,
                                              Target())
            : RouteTracer::MatchQueuedError(read.Get(), read.Size(), kIdentifier, kSequence);
    if (!answer)
        return;
    if (!AnswersTheProbe(answer->type) || answer->size > RouteTracer::kBufferSize)
        std::abort();
    // Only the target's own reply ends the trace.
    if (reader == kTraceDatagramReply && answer->source.s_addr != Target().s_addr)
        std::abort();
    RouteTracer tracer;
    tracer.Take(*answer);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes IpHeader(std::uint8_t protocol, std::uint32_t source)
{
    Bytes header(20, 0);
    header[0] = 0x45;
    header[8] = 64;
    header[9] = protocol;
    const std::uint32_t address = htonl(source);
    std::memcpy(&header[12], &address, 4);
    return header;
}

Bytes Echo(std::uint8_t type, std::uint16_t id, std::uint16_t sequence, std::size_t data = 36)
{
    Bytes message(8 + data, '0');
    message[0] = type;
    message[1] = message[2] = message[3] = 0;
    std::memcpy(&message[4], &id, 2);
    std::memcpy(&message[6], &sequence, 2);
    return message;
}

std::string Seed(Reader reader, const Bytes& bytes)
{
    return std::string(1, static_cast<char>(reader)) + std::string(bytes.begin(), bytes.end());
}

SeedMode::Seeds Seeds()
{
    const unsigned char(&request)[PingEngine::kRequestBytes] = PingRequest();
    Bytes pingReply(request, request + sizeof request);
    pingReply[0] = 0;
    const Bytes probe = [] {
        const auto bytes = RouteTracer::BuildProbe(kIdentifier, 7);
        return Bytes(bytes.begin(), bytes.end());
    }();
    Bytes traceReply = probe;
    traceReply[0] = 0;
    const Bytes timeExceeded = Join(
        {IpHeader(1, 0x0a4d0102), Bytes{11, 0, 0, 0, 0, 0, 0, 0}, IpHeader(1, 0x0a4d0101), probe});
    // The datagram socket's reads come from the target, the router's error on the queue.
    const std::uint8_t fromTarget = DatagramRead::kIpv4 | DatagramRead::kFromTarget;
    sock_extended_err error{};
    error.ee_errno = EHOSTUNREACH;
    error.ee_origin = SO_EE_ORIGIN_ICMP;
    error.ee_type = 11;
    sockaddr_in router{};
    router.sin_family = AF_INET;
    router.sin_addr.s_addr = htonl(0x0a4d0102);
    Bytes queued = {static_cast<std::uint8_t>(fromTarget | 1 << 4), 0,
                    sizeof error + sizeof router};
    queued.insert(queued.end(), reinterpret_cast<const std::uint8_t*>(&error),
                  reinterpret_cast<const std::uint8_t*>(&error + 1));
    queued.insert(queued.end(), reinterpret_cast<const std::uint8_t*>(&router),
                  reinterpret_cast<const std::uint8_t*>(&router + 1));
    return {
        {"ping-raw-reply", Seed(kPingRaw, Join({IpHeader(1, kTarget), pingReply}))},
        {"ping-datagram-reply", Seed(kPingDatagram, pingReply)},
        {"trace-raw-reply", Seed(kTraceRaw, Join({IpHeader(1, kTarget), traceReply}))},
        {"trace-raw-time-exceeded", Seed(kTraceRaw, timeExceeded)},
        // An echo reply cut before the send tick; once read from an earlier datagram's bytes.
        {"trace-raw-reply-without-tick",
         Seed(kTraceRaw,
              Join({IpHeader(1, kTarget), Bytes(traceReply.begin(), traceReply.begin() + 8)}))},
        {"trace-datagram-reply",
         Seed(kTraceDatagramReply, Join({Bytes{fromTarget}, Echo(0, kIdentifier, kSequence)}))},
        {"trace-queued-error",
         Seed(kTraceQueuedError, Join({queued, Echo(8, kIdentifier, kSequence)}))},
    };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    SeedMode::Run(argc, argv, Seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const auto reader = static_cast<Reader>(data[0] % kReaders);
    switch (reader) {
    case kPingRaw:
    case kPingDatagram:
        PingRead(reader == kPingDatagram, Bytes(data + 1, data + size));
        break;
    case kTraceRaw:
        TraceRaw(Bytes(data + 1, data + size), Target());
        break;
    default: {
        Cursor input(data + 1, size - 1);
        TraceDatagram(reader, input);
        break;
    }
    }
    return 0;
}
