#include "tools/RouteTracer.h"

#include "tools/IcmpChecksum.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/icmp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kUnreachable = 3;
constexpr std::uint8_t kSourceQuench = 4;
constexpr std::uint8_t kRedirect = 5;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kParameterProblem = 12;
constexpr std::size_t kMinSent = 32;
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
    return 4u * (ip[0] & 0x0fu);
}

// The identifier and sequence stand in the probe as the host writes them.
bool IsOurEcho(const std::uint8_t* icmp, std::uint8_t type, std::uint16_t identifier)
{
    std::uint16_t id = 0;
    std::uint16_t sequence = 0;
    std::memcpy(&id, icmp + 4, 2);
    std::memcpy(&sequence, icmp + 6, 2);
    return icmp[0] == type && id == identifier && sequence == 0;
}

bool QuotesOriginal(std::uint8_t type)
{
    return type == kUnreachable || type == kSourceQuench || type == kRedirect ||
           type == kTimeExceeded || type == kParameterProblem;
}

} // namespace

RouteTracer::RouteTracer() : m_identifier(static_cast<std::uint16_t>(getpid() & 0xffff)) {}

RouteTracer::~RouteTracer()
{
    Close();
}

bool RouteTracer::Open()
{
    m_socket = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (m_socket < 0) {
        m_error = "Socket创建失败,请以管理员身份运行本程序!";
        return false;
    }
    timeval timeout{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The socket sees every ICMP packet of the host; the kernel drops the types that
    // never answer a probe.
    icmp_filter filter{};
    filter.data = ~((1u << kEchoReply) | (1u << kUnreachable) | (1u << kSourceQuench) |
                    (1u << kRedirect) | (1u << kTimeExceeded) | (1u << kParameterProblem));
    setsockopt(m_socket, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return true;
}

bool RouteTracer::SetTtl(int ttl)
{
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

    const auto probe = BuildProbe(m_identifier, TickCount());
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
    m_peer = destination;
    m_hopAddress = AddressText(destination.sin_addr);
    return true;
}

bool RouteTracer::ReceiveAnswer()
{
    using Clock = std::chrono::steady_clock;
    const in_addr target = m_peer.sin_addr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (m_abort && m_abort->load())
            return false;
        if (left <= 0) {
            m_detail = "接收超时,路由跟踪失败!";
            m_continue = false;
            m_state = "路由跟踪失败!";
            return false;
        }
        pollfd ready{m_socket, POLLIN, 0};
        const int waited =
            poll(&ready, 1, static_cast<int>(std::min<long long>(left, kAbortSliceMs)));
        if (waited < 0 && errno != EINTR) {
            m_detail = "未知接收错误!";
            return false;
        }
        if (waited <= 0)
            continue;

        sockaddr_in source{};
        socklen_t sourceSize = sizeof source;
        const ssize_t received =
            recvfrom(m_socket, m_receive.data(), m_receive.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&source), &sourceSize);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            m_detail = "未知接收错误!";
            return false;
        }
        const auto size = static_cast<std::size_t>(received);
        // Other programs' ICMP traffic arrives here too; it is not an answer.
        const std::optional<std::uint8_t> type =
            MatchAnswer(m_receive.data(), size, m_identifier, target);
        if (!type)
            continue;

        m_peer = source;
        const std::uint8_t* icmp = m_receive.data() + HeaderLength(m_receive.data());
        switch (*type) {
        case kEchoReply: {
            std::uint32_t sentTick = 0;
            std::memcpy(&sentTick, icmp + 8, 4);
            char text[160];
            std::snprintf(text, sizeof text, "接收到%s  %d字节响应数据,响应时间:%dms.",
                          AddressText(source.sin_addr).c_str(), static_cast<int>(size),
                          static_cast<int>(TickCount() - sentTick));
            m_detail = text;
            m_hopAddress = AddressText(source.sin_addr);
            m_continue = false;
            m_state = "到达目的主机!";
            break;
        }
        case kTimeExceeded:
            m_hopAddress = AddressText(source.sin_addr);
            m_continue = true;
            m_state = "测试到路由器!";
            break;
        case kUnreachable:
            m_detail = "目的不可达!";
            m_continue = false;
            m_state = "目的不可达!";
            break;
        default:
            m_continue = false;
            m_detail = "未知错误!";
            m_state = "不明状态!";
            break;
        }
        return true;
    }
}

void RouteTracer::Close()
{
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

std::array<std::uint8_t, RouteTracer::kProbeSize> RouteTracer::BuildProbe(std::uint16_t identifier,
                                                                          std::uint32_t sendTick)
{
    std::array<std::uint8_t, kProbeSize> probe{};
    probe[0] = kEchoRequest;
    std::memcpy(&probe[4], &identifier, 2);
    std::memcpy(&probe[8], &sendTick, 4);
    std::memset(&probe[12], '0', 32);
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
    if (header < 20 || size < header + 8)
        return std::nullopt;
    const std::uint8_t* icmp = data + header;
    if (icmp[0] == kEchoReply) {
        // Anybody can send an echo reply with our identifier; only the target's own ends
        // the trace.
        in_addr source{};
        std::memcpy(&source, data + 12, 4);
        if (source.s_addr != target.s_addr)
            return std::nullopt;
        return IsOurEcho(icmp, kEchoReply, identifier) ? std::optional(icmp[0]) : std::nullopt;
    }
    if (!QuotesOriginal(icmp[0]))
        return std::nullopt;
    // The error quotes the probe's IP header (options included) and its first 8 bytes.
    const std::uint8_t* quoted = icmp + 8;
    const std::size_t quotedRoom = size - header - 8;
    if (quotedRoom < 20)
        return std::nullopt;
    const std::size_t quotedHeader = HeaderLength(quoted);
    if (quotedHeader < 20 || quotedRoom < quotedHeader + 8 || quoted[9] != IPPROTO_ICMP)
        return std::nullopt;
    if (!IsOurEcho(quoted + quotedHeader, kEchoRequest, identifier))
        return std::nullopt;
    return icmp[0];
}

void RunRouteTrace(const std::string& target, int maxHops, std::atomic<bool>& stop,
                   const std::atomic<bool>* abort, const TraceCallbacks& callbacks)
{
    const auto aborted = [abort] { return abort && abort->load(); };
    RouteTracer tracer;
    tracer.SetAbort(abort);
    if (!tracer.Open()) {
        if (callbacks.error)
            callbacks.error(tracer.ErrorText());
        return;
    }
    for (int ttl = 1; ttl <= maxHops && !aborted(); ++ttl) {
        if (!tracer.SetTtl(ttl)) {
            if (callbacks.error)
                callbacks.error(tracer.ErrorText());
            break;
        }
        if (tracer.SendProbe(target))
            tracer.ReceiveAnswer();
        if (aborted())
            break;
        if (callbacks.hop)
            callbacks.hop(TraceHop{ttl, tracer.HopAddress(), tracer.State(), tracer.Detail()});
        // A short pause between hops, cut short only by the window closing.
        for (int slept = 0; slept < 100 && !aborted(); slept += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!tracer.Continue())
            break;
        if (stop.exchange(false))
            break;
    }
    tracer.Close();
}
