/*
 * Runs a UDP server for the DDNS protocol on two sockets, the main port and the ass port, both
 * bound by Open. Poll waits for datagrams and passes each one to Handle. Handle decodes the
 * datagram, logs it and remembers its sender as the current client. Depending on the settings, it
 * then answers a login through BuildReply or acks a heartbeat. The setters, Handle, the send
 * methods and Log share the reply settings, the client address and the log under m_lock, so one
 * thread may reconfigure the peer or read the log while another polls.
 */
#include "testserver/ProtocolPeer.h"

#include "ddns/DdnsCodec.h"
#include "ddns/ServerCodec.h"

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Binds a UDP socket on the given IPv4 text address. Port 0 lets the kernel choose, and
// getsockname writes the chosen port back through port, e.g. 0 in, 40123 out. Returns -1 and
// closes the socket when the address does not parse or when bind or getsockname fails.
int BindUdp(const std::string& address, int& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof local;
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(local.sin_port);
    return fd;
}

// Microseconds on CLOCK_MONOTONIC, used as the timestamp of each logged datagram; e.g. 5 s and
// 250000 ns give 5000250.
std::uint64_t NowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

// Closes whichever sockets Open managed to bind; -1 marks a socket that was never opened.
ProtocolPeer::~ProtocolPeer()
{
    for (int fd : {m_mainFd, m_assFd})
        if (fd >= 0)
            close(fd);
}

// The requested ports are stored first, so after a failed bind they still hold what was asked; on
// success they hold the actual ports. Both binds are tried even when the first fails, and false
// means at least one socket is missing.
bool ProtocolPeer::Open(const std::string& address, int mainPort, int assPort)
{
    m_address = address;
    m_mainPort = mainPort;
    m_assPort = assPort;
    m_mainFd = BindUdp(address, m_mainPort);
    m_assFd = BindUdp(address, m_assPort);
    return m_mainFd >= 0 && m_assFd >= 0;
}

void ProtocolPeer::SetReply(const Reply& reply)
{
    std::lock_guard guard(m_lock);
    m_reply = reply;
}

void ProtocolPeer::SetLoginMode(LoginMode mode)
{
    std::lock_guard guard(m_lock);
    m_mode = mode;
}

void ProtocolPeer::SetRefusal(const std::string& message, int errorCode)
{
    std::lock_guard guard(m_lock);
    m_refusalMessage = message;
    m_refusalCode = errorCode;
}

void ProtocolPeer::SetAckHeartbeats(bool ack)
{
    std::lock_guard guard(m_lock);
    m_ackHeartbeats = ack;
}

// Only the first poll waits timeoutMs. Once anything has been handled the timeout drops to 0, so
// the loop drains every datagram already queued and returns when none is left or poll fails. Each
// ready socket yields one datagram per round.
int ProtocolPeer::Poll(int timeoutMs)
{
    int handled = 0;
    for (;;) {
        pollfd fds[2] = {{m_mainFd, POLLIN, 0}, {m_assFd, POLLIN, 0}};
        if (poll(fds, 2, handled == 0 ? timeoutMs : 0) <= 0)
            return handled;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & POLLIN) {
                Handle(fds[i].fd, i == 1);
                ++handled;
            }
        }
    }
}

void ProtocolPeer::Handle(int fd, bool onAssPort)
{
    // One buffer per thread, large enough for any UDP datagram, so no datagram is cut short.
    static thread_local std::vector<char> buffer(65536);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A failed receive, such as nothing left to read under MSG_DONTWAIT, is dropped without a log
    // entry.
    if (n < 0)
        return;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);

    Received received{NowUs(),
                      onAssPort,
                      std::string(buffer.data(), static_cast<size_t>(n)),
                      text,
                      ntohs(from.sin_port),
                      0,
                      {}};
    // Ass-port datagrams have no framing, so they keep command 0 and empty fields. A login's inner
    // list is opened; any other command's outer list is parsed as it is.
    if (!onAssPort) {
        received.command = ServerCodec::CommandOf(received.bytes);
        received.fields = received.command == CMD_LOGIN ? ServerCodec::OpenLoginData(received.bytes)
                                                        : DdnsCodec::ParseList(received.bytes);
    }

    std::string answer;
    {
        // The sender becomes the target of SendRaw and SendRelogin, and BuildReply reads settings
        // the setters change, so both happen under the lock; the answer itself is sent after the
        // lock is released.
        std::lock_guard guard(m_lock);
        m_clientAddress = received.fromAddress;
        m_clientPort = received.fromPort;
        // Heartbeats are acked only when enabled, and only logins outside Silent mode are
        // answered; every other datagram is logged with no reply.
        if (onAssPort && m_ackHeartbeats)
            answer = ServerCodec::HeartbeatAck();
        else if (!onAssPort && received.command == CMD_LOGIN && m_mode != LoginMode::Silent)
            answer = BuildReply(received.fromAddress);
        m_log.push_back(std::move(received));
    }
    // An empty answer means no reply is sent.
    if (!answer.empty())
        SendTo(fd, answer, text, ntohs(from.sin_port));
}

std::string ProtocolPeer::BuildReply(const std::string& egress) const
{
    switch (m_mode) {
    case LoginMode::Accept: {
        const Reply& r = m_reply;
        LoginReply reply;
        reply.accepted = true;
        reply.key = r.key;
        reply.egress = r.egress.empty() ? egress : r.egress;
        reply.reportSpan = r.reportSpan;
        reply.reloginHours = r.reloginHours;
        if (r.namesServers) {
            reply.server1 = r.server1.empty() ? m_address : r.server1;
            reply.server2 = r.server2.empty() ? m_address : r.server2;
        }
        reply.version = r.version;
        reply.downloadUrl = r.downloadUrl;
        reply.forceUpdate = r.forceUpdate;
        reply.domains = r.domains;
        return ServerCodec::BuildAccepted(reply);
    }
    case LoginMode::Refuse:
        return ServerCodec::BuildRefusal(m_refusalCode, m_refusalMessage);
    case LoginMode::Redirect:
        return ServerCodec::BuildRedirect(m_reply.server1, m_reply.server2);
    case LoginMode::Silent:
        break;
    }
    return {};
}

// When inet_pton cannot parse the address, nothing is sent and nothing is reported; a failed
// sendto is also ignored.
void ProtocolPeer::SendTo(int fd, const std::string& bytes, const std::string& address, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1)
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void ProtocolPeer::SendRelogin()
{
    SendRaw(std::string(ServerCodec::ReloginRequest()));
}

// Copies the last sender under the lock, then sends from the main socket without holding it.
void ProtocolPeer::SendRaw(const std::string& bytes)
{
    std::string address;
    int port;
    {
        std::lock_guard guard(m_lock);
        address = m_clientAddress;
        port = m_clientPort;
    }
    SendTo(m_mainFd, bytes, address, port);
}

void ProtocolPeer::SendRawTo(const std::string& bytes, const std::string& address, int port)
{
    SendTo(m_mainFd, bytes, address, port);
}

// Builds the reply under the lock the same way Handle does, with address as the fallback egress,
// then sends it outside the lock.
void ProtocolPeer::SendLoginReplyTo(const std::string& address, int port)
{
    std::string reply;
    {
        std::lock_guard guard(m_lock);
        reply = BuildReply(address);
    }
    SendTo(m_mainFd, reply, address, port);
}

// Returns a copy, so a caller can go through it while polling continues on another thread.
std::vector<ProtocolPeer::Received> ProtocolPeer::Log() const
{
    std::lock_guard guard(m_lock);
    return m_log;
}

void ProtocolPeer::ClearLog()
{
    std::lock_guard guard(m_lock);
    m_log.clear();
}

// Filters a copy of the log. Heartbeats match command 0 because Handle never sets a command for
// them.
std::vector<ProtocolPeer::Received> ProtocolPeer::Of(int command) const
{
    std::vector<Received> matching;
    for (auto& r : Log())
        if (r.command == command)
            matching.push_back(std::move(r));
    return matching;
}
