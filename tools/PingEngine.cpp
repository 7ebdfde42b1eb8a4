/*
 * Runs a ping series over an ICMP socket. Run opens a raw socket, or the kernel's ping socket when
 * rights are refused, and resolves the host. For each request it builds a fresh echo with
 * BuildRequest, sends it, and waits in AwaitReply, which polls in slices so the stop flag is seen
 * within 100 ms. AwaitReply passes each datagram to ParseReply until one matches this request.
 * Every event becomes a tagged line through the caller's Output, and the identifier and sequence
 * come from process-wide atomic counters.
 */
#include "tools/PingEngine.h"

#include "tools/IcmpChecksum.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait or a pause looks at the stop flag.
constexpr auto kStopSlice = std::chrono::milliseconds(100);
constexpr auto kReplyWait = std::chrono::seconds(1);
constexpr auto kPause = std::chrono::milliseconds(1000);

constexpr unsigned char kEchoRequest = 8;
constexpr unsigned char kEchoReply = 0;
// Echo request layout: type at 0, checksum at 2, identifier at 4, sequence at 6, byte 8 left zero,
// the send tick in bytes 9–12 and data from 13, so 13 + 32 data bytes = 45 = kRequestBytes.
constexpr std::size_t kIdOffset = 4;
constexpr std::size_t kSeqOffset = 6;
constexpr std::size_t kTickOffset = 9;
constexpr std::size_t kDataOffset = 13;

// Shared by every series of the process, as the identifier and sequence are.
std::atomic<std::uint32_t> g_nextId{1};
std::atomic<std::uint32_t> g_nextSeq{1};

// Milliseconds of the steady clock cut to 32 bits. The unsigned subtraction of two ticks stays
// right across the wrap.
std::uint32_t TickCount()
{
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer line to 511 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string ErrorLine(const char* call, int error)
{
    return Format("%s - WSAError: %ld", call, static_cast<long>(error));
}

std::string Dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Sleeps for span unless stop is set first; false when it was.
bool Pause(Clock::duration span, const std::atomic<bool>& stop)
{
    // Sleeps in slices of at most kStopSlice, so a stop is seen within 100 ms. Returns true when
    // the span ran out, false when stop came first.
    const auto end = Clock::now() + span;
    while (!stop) {
        const auto now = Clock::now();
        if (now >= end)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kStopSlice));
    }
    return false;
}

struct Socket
{
    int fd = -1;
    // A kernel ping socket: no IP header in what it reads, the kernel's identifier.
    bool datagram = false;
};

// The raw socket; when it is refused for want of rights, the kernel's ping socket.
Socket OpenSocket(int& error)
{
    Socket result;
    result.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (result.fd >= 0)
        return result;
    error = errno;
    // Only a permission refusal falls back to the ping socket. Any other failure returns fd -1,
    // with errno kept in error.
    if (error != EPERM && error != EACCES)
        return result;
    result.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (result.fd < 0)
        return result;
    result.datagram = true;
    const int on = 1;
    // The ping socket hands over no IP header, so the TTL can only come as a control message. When
    // none arrives, the reply's ttl stays 0.
    setsockopt(result.fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    return result;
}

using Reply = PingEngine::Reply;

enum class Wait
{
    kReply,
    kTimeout,
    kFailed,
    kStopped,
};

// Waits up to a second for the reply, reading past other datagrams. A failed read is
// reported and the wait goes on.
Wait AwaitReply(const Socket& sock, const unsigned char (&request)[PingEngine::kRequestBytes],
                const PingEngine::Output& output, const std::atomic<bool>& stop, Reply& reply,
                int& error)
{
    const auto end = Clock::now() + kReplyWait;
    for (;;) {
        if (stop)
            return Wait::kStopped;
        const auto now = Clock::now();
        if (now >= end)
            return Wait::kTimeout;
        const auto slice = std::min<Clock::duration>(end - now, kStopSlice);
        pollfd pfd{sock.fd, POLLIN, 0};
        // Rounds the slice up to whole milliseconds so a sub-millisecond remainder does not become
        // a zero timeout that spins.
        const int ready = poll(
            &pfd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            error = errno;
            return Wait::kFailed;
        }
        if (ready == 0)
            continue;

        // A datagram longer than 1500 bytes is cut. The IP header, ICMP header and tick that
        // ParseReply reads come first, so they survive the cut.
        unsigned char data[1500];
        sockaddr_in from{};
        iovec iov{data, sizeof data};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(sock.fd, &message, 0);
        // EINTR and EAGAIN are routine. Other read errors are reported, and the wait still runs to
        // the same deadline.
        if (size < 0) {
            if (errno != EINTR && errno != EAGAIN)
                output(PingEngine::kNotice, ErrorLine("recvfrom()", errno));
            continue;
        }
        // Foreign datagrams are skipped without moving the deadline. These include other programs'
        // echoes and, on loopback, our own request.
        if (!PingEngine::ParseReply(sock.datagram, data, static_cast<std::size_t>(size), request,
                                    reply))
            continue;
        reply.source = from.sin_addr;
        // Only the ping socket asked for IP_TTL messages. On the raw socket the TTL that
        // ParseReply took from the IP header stays.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&reply.ttl, CMSG_DATA(c), sizeof reply.ttl);
        return Wait::kReply;
    }
}

} // namespace

std::uint16_t PingEngine::Checksum(const unsigned char* data, std::size_t size)
{
    return IcmpChecksum(data, size);
}

bool PingEngine::ParseReply(bool datagram, const unsigned char* data, std::size_t size,
                            const unsigned char (&request)[kRequestBytes], Reply& reply)
{
    std::size_t icmp = 0;
    if (!datagram) {
        if (size < 20)
            return false;
        // The IHL field counts 32-bit words: a first byte of 0x45 puts the ICMP message at byte
        // 20.
        icmp = static_cast<std::size_t>(data[0] & 0x0f) * 4;
        reply.ttl = data[8];
    }
    // kDataOffset bytes from the ICMP start cover the identifier, the sequence and the tick read
    // below.
    if (size < icmp + kDataOffset || data[icmp] != kEchoReply)
        return false;
    // The kernel's ping socket puts in its own identifier and hands it only its replies.
    if (!datagram && std::memcmp(data + icmp + kIdOffset, request + kIdOffset, 2) != 0)
        return false;
    // The sequence is checked on both sockets and differs for each request, so a late reply to an
    // earlier request does not match.
    if (std::memcmp(data + icmp + kSeqOffset, request + kSeqOffset, 2) != 0)
        return false;
    std::memcpy(&reply.sentTick, data + icmp + kTickOffset, sizeof reply.sentTick);
    return true;
}

void PingEngine::BuildRequest(unsigned char (&buffer)[kRequestBytes], std::uint32_t sendTick)
{
    std::memset(buffer, 0, sizeof buffer);
    buffer[0] = kEchoRequest;
    // Written in host order. The reply echoes these bytes unchanged, so ParseReply compares bytes
    // without conversion.
    const auto id = static_cast<std::uint16_t>(g_nextId.fetch_add(1));
    const auto seq = static_cast<std::uint16_t>(g_nextSeq.fetch_add(1));
    std::memcpy(buffer + kIdOffset, &id, sizeof id);
    std::memcpy(buffer + kSeqOffset, &seq, sizeof seq);
    std::memcpy(buffer + kTickOffset, &sendTick, sizeof sendTick);
    // The 32 data bytes run ' ', '!', '"' and upward, one character per position.
    for (int i = 0; i < kDataBytes; ++i)
        buffer[kDataOffset + i] = static_cast<unsigned char>(' ' + i);
    // The checksum covers the buffer while its field is still zero from memset, and is then
    // written in.
    const std::uint16_t sum = Checksum(buffer, sizeof buffer);
    std::memcpy(buffer + 2, &sum, sizeof sum);
}

bool PingEngine::Run(const std::string& host, std::uint32_t count, const Output& output,
                     const std::atomic<bool>& stop)
{
    int error = 0;
    const Socket sock = OpenSocket(error);
    if (sock.fd < 0) {
        output(kNotice, ErrorLine("socket()", error));
        output(kNotice, "请以管理员身份运行本程序");
        return false;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        output(kNotice, Format("Host not found: %s", host.c_str()));
        close(sock.fd);
        return false;
    }
    // Only the first resolved address is used. The port is zeroed because ICMP carries none.
    sockaddr_in target{};
    std::memcpy(&target, found->ai_addr, sizeof target);
    target.sin_port = 0;
    freeaddrinfo(found);

    output(kHeader, Format("Pinging %s [%s] with %d bytes of data:", host.c_str(),
                           Dotted(target.sin_addr).c_str(), kDataBytes));

    // A count of 0 sends nothing, yet Run still prints the header and returns true.
    for (std::uint32_t i = 0; i < count && !stop; ++i) {
        unsigned char request[kRequestBytes];
        BuildRequest(request, TickCount());
        // A failed send is reported, but the wait still runs, so that request ends as a timeout
        // line.
        if (sendto(sock.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&target),
                   sizeof target) < 0)
            output(kNotice, ErrorLine("sendto()", errno));

        Reply reply;
        const Wait wait = AwaitReply(sock, request, output, stop, reply, error);
        if (wait == Wait::kStopped)
            break;
        if (wait == Wait::kFailed) {
            // A failed poll ends the series. Run still returns true because the loop ran.
            output(kNotice, ErrorLine("select()", error));
            break;
        }
        if (wait == Wait::kTimeout) {
            output(kTimeout, "Request Timed Out");
            continue;
        }
        // The round trip uses the tick carried back in the reply, not a local copy. Worked: sent
        // at 1000, now 1023 gives 23 ms.
        const long elapsed = static_cast<long>(TickCount() - reply.sentTick);
        output(kReply,
               Format("Reply[%d] from: %s: bytes=%d time=%ldms TTL=%d", static_cast<int>(i + 1),
                      Dotted(reply.source).c_str(), kDataBytes, elapsed, reply.ttl));
        // No pause after the last request: nothing follows it.
        if (i + 1 < count && !Pause(kPause, stop))
            break;
    }

    // A failed close is only reported; the result stays true.
    if (close(sock.fd) != 0)
        output(kNotice, ErrorLine("closesocket()", errno));
    return true;
}
