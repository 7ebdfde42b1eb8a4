/*
 * Traces the route to a host with ICMP echo probes of rising TTL. RunRouteTrace drives one
 * RouteTracer: Open, then for each hop SetTtl, SendProbe and ReceiveAnswer. The hop address, state
 * and detail text these leave in the object go to the callbacks, and Continue decides whether the
 * trace goes on. On a raw socket every ICMP packet is read and matched by MatchRawAnswer. On the
 * kernel's ping socket, routers' errors come from the error queue through MatchQueuedError and the
 * target's reply from an ordinary read through MatchDatagramReply. SendProbe records the peer,
 * bound port and sequence those matchers need, so it must come before each ReceiveAnswer.
 */
#include "tools/RouteTracer.h"

#include "tools/IcmpChecksum.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// These type numbers also serve as bit positions in the raw socket's ICMP filter.
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kUnreachable = 3;
constexpr std::uint8_t kSourceQuench = 4;
constexpr std::uint8_t kRedirect = 5;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kParameterProblem = 12;
// A send that reports fewer bytes than this counts as failed.
constexpr std::size_t kMinSent = 32;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kMaxIpOptions = 40;
// An echo reply up to the send tick.
constexpr std::size_t kMinReply = 12;
// Entries of the error queue read at one wake-up; a flood must not hold the wait.
constexpr int kQueueBatch = 64;
// How often a receive wait looks at the abort flag.
constexpr int kAbortSliceMs = 50;

std::uint32_t TickCount()
{
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string AddressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::size_t HeaderLength(const std::uint8_t* ip)
{
    // The IHL field counts 32-bit words: 0x46 gives 24, a 20-byte header plus 4 bytes of options.
    return 4u * (ip[0] & 0x0fu);
}

// The identifier and sequence stand in the probe as the host writes them.
bool IsOurEcho(const std::uint8_t* icmp, std::uint8_t type, std::uint16_t identifier)
{
    std::uint16_t id = 0;
    std::uint16_t sequence = 0;
    std::memcpy(&id, icmp + 4, 2);
    std::memcpy(&sequence, icmp + 6, 2);
    // The raw socket's probes always carry sequence 0. The identifier is compared as the
    // host-order value BuildProbe copied in.
    return icmp[0] == type && id == identifier && sequence == 0;
}

bool QuotesOriginal(std::uint8_t type)
{
    return type == kUnreachable || type == kSourceQuench || type == kRedirect ||
           type == kTimeExceeded || type == kParameterProblem;
}

// An echo message of this type whose identifier and sequence stand as given.
bool IsEcho(const std::uint8_t* icmp, std::size_t size, std::uint8_t type, std::uint16_t identifier,
            std::uint16_t sequence)
{
    // Compares raw bytes against the values as passed, so no byte-order conversion happens on
    // either side. On the ping socket the identifier is the bound port in network order, as
    // getsockname gave it.
    return size >= 8 && icmp[0] == type && std::memcmp(icmp + 4, &identifier, 2) == 0 &&
           std::memcmp(icmp + 6, &sequence, 2) == 0;
}

// The received bytes, never more than the buffer holds.
std::size_t Received(const msghdr& message, std::size_t size)
{
    if (message.msg_iovlen < 1 || !message.msg_iov || !message.msg_iov->iov_base)
        return 0;
    // Caps the length at the buffer, so callers never read past what the iovec holds.
    return std::min(size, message.msg_iov->iov_len);
}

const std::uint8_t* Data(const msghdr& message)
{
    return static_cast<const std::uint8_t*>(message.msg_iov->iov_base);
}

// The control message of this level and type, when whole and at least size long.
const cmsghdr* FindControl(const msghdr& message, int level, int type, std::size_t size)
{
    // A truncated control area may hold a cut message, so nothing is taken from it.
    if (message.msg_flags & MSG_CTRUNC)
        return nullptr;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c)))
        if (c->cmsg_level == level && c->cmsg_type == type && c->cmsg_len >= CMSG_LEN(size))
            return c;
    return nullptr;
}

} // namespace

// Only the low 16 bits of the process id are kept. Worked: process id 70000 gives 4464.
RouteTracer::RouteTracer() : m_identifier(static_cast<std::uint16_t>(getpid() & 0xffff)) {}

RouteTracer::~RouteTracer()
{
    Close();
}

bool RouteTracer::Open()
{
    // Reset so a reopened tracer starts again with the raw socket, no port and sequence 0.
    m_datagram = false;
    m_port = 0;
    m_sequence = 0;
    m_socket = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (m_socket < 0 && (errno == EPERM || errno == EACCES)) {
        // Refused for want of rights: the kernel's ping socket, when the user's group may.
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        m_datagram = true;
        const int on = 1;
        // Without the error queue no router's answer would reach it.
        if (m_socket >= 0 && (setsockopt(m_socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
                              setsockopt(m_socket, IPPROTO_IP, IP_RECVOPTS, &on, sizeof on) != 0))
            Close();
    }
    if (m_socket < 0) {
        m_error = "Socket创建失败,请以管理员身份运行本程序!";
        return false;
    }
    // Splits milliseconds into seconds and microseconds: 1500 ms would give {1, 500000}.
    // ReceiveAnswer's own reads use MSG_DONTWAIT and its own deadline.
    timeval timeout{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (m_datagram)
        return true;
    // The socket sees every ICMP packet of the host; the kernel drops the types that
    // never answer a probe.
    icmp_filter filter{};
    // ICMP_FILTER drops the types whose bit is set. The inverted mask therefore passes only these
    // six types.
    filter.data = ~((1u << kEchoReply) | (1u << kUnreachable) | (1u << kSourceQuench) |
                    (1u << kRedirect) | (1u << kTimeExceeded) | (1u << kParameterProblem));
    setsockopt(m_socket, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return true;
}

bool RouteTracer::SetTtl(int ttl)
{
    // Fails when the socket is closed, as well as when setsockopt refuses.
    if (m_socket < 0 || setsockopt(m_socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        m_error = "设置 TTL 错误!";
        return false;
    }
    return true;
}

bool RouteTracer::SendProbe(const std::string& target)
{
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    // A dotted address is used as it stands. Otherwise the first address getaddrinfo returns is
    // used, resolved again on every probe.
    if (inet_pton(AF_INET, target.c_str(), &destination.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_RAW;
        hints.ai_protocol = IPPROTO_ICMP;
        addrinfo* found = nullptr;
        if (getaddrinfo(target.c_str(), nullptr, &hints, &found) != 0 || !found) {
            m_detail = "主机未找到";
            return false;
        }
        destination.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }

    if (m_datagram) {
        // Before the new probe, leftover queue entries are drained and the sequence advanced. This
        // keeps a late answer to the previous TTL from being taken for this one.
        DropQueuedErrors();
        ++m_sequence;
    }
    // On the raw socket the sequence stays 0, which IsOurEcho requires.
    const auto probe = BuildProbe(m_identifier, TickCount(), m_datagram ? m_sequence : 0);
    std::memcpy(m_send.data(), probe.data(), probe.size());
    const ssize_t sent =
        sendto(m_socket, m_send.data(), kProbeSize, 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (sent < 0) {
        m_detail =
            errno == EAGAIN || errno == EWOULDBLOCK ? "连接超时!(发送)" : "出现未知发送错误!";
        return false;
    }
    if (static_cast<std::size_t>(sent) < kMinSent) {
        m_detail = "发送数据错误!";
        return false;
    }
    if (m_datagram) {
        // Bound by the first send; the kernel stands this port in as the identifier.
        sockaddr_in bound{};
        socklen_t boundSize = sizeof bound;
        // When getsockname fails, m_port keeps its earlier value, 0 after Open.
        if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0)
            m_port = bound.sin_port;
    }
    // m_peer is where the target's echo reply must come from. m_hopAddress shows the target until
    // Take replaces it.
    m_peer = destination;
    m_hopAddress = AddressText(destination.sin_addr);
    return true;
}

void RouteTracer::DropQueuedErrors()
{
    // Reads only to empty the queue, at most kQueueBatch entries. The payloads are thrown away.
    std::uint8_t quoted[64];
    for (int i = 0; i < kQueueBatch; ++i)
        if (recv(m_socket, quoted, sizeof quoted, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
    int pending = 0;
    socklen_t pendingSize = sizeof pending;
    // Reading SO_ERROR clears the error a queued entry left pending. Otherwise that error would
    // fail the next ordinary read.
    getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &pending, &pendingSize);
}

bool RouteTracer::ReceiveAnswer()
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // An abort returns without touching state or detail. RunRouteTrace checks the flag right
        // after and reports nothing for this hop.
        if (m_abort && m_abort->load())
            return false;
        // A timeout ends the whole trace, not just this hop, because m_continue goes false.
        if (left <= 0) {
            m_detail = "接收超时,路由跟踪失败!";
            m_continue = false;
            m_state = "路由跟踪失败!";
            return false;
        }
        pollfd ready{m_socket, POLLIN | POLLERR, 0};
        // Waits at most kAbortSliceMs per round, so an abort is seen within 50 ms.
        const int waited =
            poll(&ready, 1, static_cast<int>(std::min<long long>(left, kAbortSliceMs)));
        if (waited < 0 && errno != EINTR) {
            m_detail = "未知接收错误!";
            return false;
        }
        if (waited <= 0)
            continue;

        Answer answer;
        // kNone covers nothing to read and foreign traffic; either way the wait goes on toward the
        // same deadline.
        const Read read = m_datagram ? ReadDatagram(answer) : ReadRaw(answer);
        if (read == Read::kFailed) {
            m_detail = "未知接收错误!";
            return false;
        }
        if (read == Read::kAnswer) {
            Take(answer);
            return true;
        }
    }
}

RouteTracer::Read RouteTracer::ReadRaw(Answer& answer)
{
    sockaddr_in source{};
    socklen_t sourceSize = sizeof source;
    const ssize_t received = recvfrom(m_socket, m_receive.data(), m_receive.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&source), &sourceSize);
    // Nothing ready, or an interrupted read, counts as nothing read. Any other error ends the
    // wait.
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::kNone
                                                                         : Read::kFailed;
    // Other programs' ICMP traffic arrives here too; it is not an answer.
    const std::optional<Answer> found =
        MatchRawAnswer(m_receive.data(), static_cast<std::size_t>(received), m_identifier,
                       m_peer.sin_addr, source.sin_addr);
    if (!found)
        return Read::kNone;
    answer = *found;
    return Read::kAnswer;
}

RouteTracer::Read RouteTracer::ReadDatagram(Answer& answer)
{
    sockaddr_in source{};
    iovec iov{m_receive.data(), m_receive.size()};
    alignas(cmsghdr)
        std::uint8_t control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) +
                             CMSG_SPACE(kMaxIpOptions) + 64];
    // Each recvmsg rewrites the name length, control length and flags, so every read gets a fresh
    // msghdr.
    const auto prepare = [&]() {
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        return message;
    };
    // The routers' answers wait on the error queue. Read it first: while it holds one, an
    // ordinary read fails with the error it stands for.
    for (int i = 0; i < kQueueBatch; ++i) {
        // Entries that do not match this probe are consumed and dropped.
        msghdr message = prepare();
        const ssize_t received = recvmsg(m_socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (received < 0)
            break;
        const std::optional<Answer> error =
            MatchQueuedError(message, static_cast<std::size_t>(received), m_port, m_sequence);
        if (error) {
            answer = *error;
            return Read::kAnswer;
        }
    }
    msghdr message = prepare();
    const ssize_t received = recvmsg(m_socket, &message, MSG_DONTWAIT);
    // Nothing more to read, or an error that came in after the queue was read; it is
    // taken from the queue on the next round.
    if (received < 0)
        return Read::kNone;
    // The bound port stands in as the identifier, because the kernel put it in the probe.
    const std::optional<Answer> reply = MatchDatagramReply(
        message, static_cast<std::size_t>(received), m_port, m_sequence, m_peer.sin_addr);
    if (!reply)
        return Read::kNone;
    answer = *reply;
    return Read::kAnswer;
}

void RouteTracer::Take(const Answer& answer)
{
    // m_peer takes the answer's source. SendProbe sets it back to the target before the next
    // probe.
    m_peer.sin_addr = answer.source;
    switch (answer.type) {
    case kEchoReply: {
        char text[160];
        // The round trip uses the tick carried in the reply. On the raw socket the size counts the
        // whole IP datagram.
        std::snprintf(text, sizeof text, "接收到%s  %d字节响应数据,响应时间:%dms.",
                      AddressText(answer.source).c_str(), static_cast<int>(answer.size),
                      static_cast<int>(TickCount() - answer.sentTick));
        m_detail = text;
        m_hopAddress = AddressText(answer.source);
        m_continue = false;
        m_state = "到达目的主机!";
        break;
    }
    case kTimeExceeded:
        m_hopAddress = AddressText(answer.source);
        m_continue = true;
        m_state = "测试到路由器!";
        break;
    // The hop address stays the target text that SendProbe set.
    case kUnreachable:
        m_detail = "目的不可达!";
        m_continue = false;
        m_state = "目的不可达!";
        break;
    // Source quench, redirect and parameter problem land here and end the trace.
    default:
        m_continue = false;
        m_detail = "未知错误!";
        m_state = "不明状态!";
        break;
    }
}

void RouteTracer::Close()
{
    // Setting -1 makes a second Close, such as the destructor's after RunRouteTrace's, do nothing.
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

std::array<std::uint8_t, RouteTracer::kProbeSize>
RouteTracer::BuildProbe(std::uint16_t identifier, std::uint32_t sendTick, std::uint16_t sequence)
{
    // Layout: type 8 at 0, checksum at 2–3, identifier at 4–5, sequence at 6–7, send tick at 8–11,
    // and 32 '0' characters from 12.
    std::array<std::uint8_t, kProbeSize> probe{};
    probe[0] = kEchoRequest;
    std::memcpy(&probe[4], &identifier, 2);
    std::memcpy(&probe[6], &sequence, 2);
    std::memcpy(&probe[8], &sendTick, 4);
    std::memset(&probe[12], '0', 32);
    // The checksum covers the probe while bytes 2–3 are still zero. It is then stored low byte
    // first.
    const std::uint16_t sum = Checksum(probe.data(), probe.size());
    probe[2] = static_cast<std::uint8_t>(sum & 0xff);
    probe[3] = static_cast<std::uint8_t>(sum >> 8);
    return probe;
}

std::uint16_t RouteTracer::Checksum(const std::uint8_t* data, std::size_t size)
{
    return IcmpChecksum(data, size);
}

std::optional<std::uint8_t> RouteTracer::MatchAnswer(const std::uint8_t* data, std::size_t size,
                                                     std::uint16_t identifier, in_addr target)
{
    if (size < 20)
        return std::nullopt;
    const std::size_t header = HeaderLength(data);
    // An IHL under 5 is malformed. The size must also reach the 8-byte ICMP header read below.
    if (header < 20 || size < header + 8)
        return std::nullopt;
    const std::uint8_t* icmp = data + header;
    if (icmp[0] == kEchoReply) {
        // Anybody can send an echo reply with our identifier; only the target's own ends
        // the trace.
        in_addr source{};
        std::memcpy(&source, data + 12, 4);
        // The sender's address stands in bytes 12–15 of the IP header.
        if (source.s_addr != target.s_addr)
            return std::nullopt;
        return IsOurEcho(icmp, kEchoReply, identifier) ? std::optional(icmp[0]) : std::nullopt;
    }
    if (!QuotesOriginal(icmp[0]))
        return std::nullopt;
    // The error quotes the probe's IP header (options included) and its first 8 bytes.
    const std::uint8_t* quoted = icmp + 8;
    // Worked: with a 20-byte outer header and a 20-byte quoted header, the quoted ICMP header
    // starts at byte 48, and the checks below need size ≥ 56.
    const std::size_t quotedRoom = size - header - 8;
    if (quotedRoom < 20)
        return std::nullopt;
    const std::size_t quotedHeader = HeaderLength(quoted);
    // Byte 9 of the quoted header is its protocol, which must be ICMP for an echo probe to follow.
    if (quotedHeader < 20 || quotedRoom < quotedHeader + 8 || quoted[9] != IPPROTO_ICMP)
        return std::nullopt;
    // Only an error quoting our identifier with sequence 0 counts as an answer.
    if (!IsOurEcho(quoted + quotedHeader, kEchoRequest, identifier))
        return std::nullopt;
    return icmp[0];
}

std::optional<RouteTracer::Answer> RouteTracer::MatchRawAnswer(const std::uint8_t* data,
                                                               std::size_t size,
                                                               std::uint16_t identifier,
                                                               in_addr target, in_addr source)
{
    const std::optional<std::uint8_t> type = MatchAnswer(data, size, identifier, target);
    if (!type)
        return std::nullopt;
    Answer answer;
    answer.type = *type;
    answer.source = source;
    // The whole IP datagram's length, shown in the reply line.
    answer.size = size;
    if (*type == kEchoReply) {
        // Our probe carries the tick, so a reply cut before it echoes no probe of ours;
        // reading on would take an earlier datagram's bytes from the buffer.
        const std::size_t icmp = HeaderLength(data);
        if (size < icmp + kMinReply)
            return std::nullopt;
        // The tick is at ICMP bytes 8–11, where BuildProbe placed it.
        std::memcpy(&answer.sentTick, data + icmp + 8, 4);
    }
    return answer;
}

std::optional<RouteTracer::Answer>
RouteTracer::MatchDatagramReply(const msghdr& message, std::size_t size, std::uint16_t identifier,
                                std::uint16_t sequence, in_addr target)
{
    size = Received(message, size);
    // Without the sender's address the target check below cannot run.
    if (!message.msg_name || message.msg_namelen < sizeof(sockaddr_in))
        return std::nullopt;
    sockaddr_in source{};
    std::memcpy(&source, message.msg_name, sizeof source);
    // Only the target's own reply ends the trace.
    if (source.sin_family != AF_INET || source.sin_addr.s_addr != target.s_addr)
        return std::nullopt;
    // kMinReply covers the 8-byte header plus the tick read at Data + 8.
    if (size < kMinReply || !IsEcho(Data(message), size, kEchoReply, identifier, sequence))
        return std::nullopt;
    // The raw socket counts the IP header, options included, in the size shown.
    std::size_t header = kIpHeader;
    if (const cmsghdr* options = FindControl(message, IPPROTO_IP, IP_RECVOPTS, 0))
        header += std::min<std::size_t>(options->cmsg_len - CMSG_LEN(0), kMaxIpOptions);
    Answer answer;
    answer.type = kEchoReply;
    answer.source = source.sin_addr;
    // Capped at kBufferSize so the shown size never exceeds what the raw socket's buffer could
    // hold.
    answer.size = std::min(header + size, kBufferSize);
    std::memcpy(&answer.sentTick, Data(message) + 8, 4);
    return answer;
}

std::optional<RouteTracer::Answer> RouteTracer::MatchQueuedError(const msghdr& message,
                                                                 std::size_t size,
                                                                 std::uint16_t identifier,
                                                                 std::uint16_t sequence)
{
    size = Received(message, size);
    // The payload must hold the extended error and, right after it, the offender's address, where
    // the kernel puts it.
    const cmsghdr* control = FindControl(message, IPPROTO_IP, IP_RECVERR,
                                         sizeof(sock_extended_err) + sizeof(sockaddr_in));
    if (!control)
        return std::nullopt;
    sock_extended_err error{};
    // Copied out because CMSG_DATA need not be aligned for these structures.
    std::memcpy(&error, CMSG_DATA(control), sizeof error);
    sockaddr_in offender{};
    std::memcpy(&offender, CMSG_DATA(control) + sizeof error, sizeof offender);
    // Local errors (a send too large) are no router's answer.
    if (error.ee_origin != SO_EE_ORIGIN_ICMP || !QuotesOriginal(error.ee_type) ||
        offender.sin_family != AF_INET)
        return std::nullopt;
    // The queue holds the echo request as the router quoted it.
    if (!IsEcho(Data(message), size, kEchoRequest, identifier, sequence))
        return std::nullopt;
    Answer answer;
    answer.type = error.ee_type;
    answer.source = offender.sin_addr;
    return answer;
}

void RunRouteTrace(const std::string& target, int maxHops, std::atomic<bool>& stop,
                   const std::atomic<bool>* abort, const TraceCallbacks& callbacks)
{
    // A null abort pointer means the trace is never aborted.
    const auto aborted = [abort] { return abort && abort->load(); };
    RouteTracer tracer;
    tracer.SetAbort(abort);
    if (!tracer.Open()) {
        if (callbacks.error)
            callbacks.error(tracer.ErrorText());
        return;
    }
    // TTLs run from 1 to maxHops; a maxHops below 1 sends nothing.
    for (int ttl = 1; ttl <= maxHops && !aborted(); ++ttl) {
        if (!tracer.SetTtl(ttl)) {
            if (callbacks.error)
                callbacks.error(tracer.ErrorText());
            break;
        }
        // A failed send skips the wait, but the hop is still reported with the send's detail text.
        if (tracer.SendProbe(target))
            tracer.ReceiveAnswer();
        // An abort reports nothing for the hop being probed.
        if (aborted())
            break;
        if (callbacks.hop)
            callbacks.hop(TraceHop{ttl, tracer.HopAddress(), tracer.State(), tracer.Detail()});
        // A short pause between hops, cut short only by the window closing.
        for (int slept = 0; slept < 100 && !aborted(); slept += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!tracer.Continue())
            break;
        // exchange reads and clears the request in one step. The trace ends after the current hop
        // is reported, and the flag is false for the next trace.
        if (stop.exchange(false))
            break;
    }
    // Closing here frees the socket before return.
    tracer.Close();
}
