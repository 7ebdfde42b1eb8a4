#include "testserver/ProtocolPeer.h"

#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"
#include "platform/WireText.h"

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

std::uint64_t NowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

ProtocolPeer::~ProtocolPeer()
{
    for (int fd : {m_mainFd, m_assFd})
        if (fd >= 0)
            close(fd);
}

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
    static thread_local std::vector<char> buffer(65536);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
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
    if (!onAssPort) {
        const KeyValueMap outer = DdnsCodec::ParseList(received.bytes);
        received.command = DdnsCodec::CommandOf(outer);
        const std::string* data = outer.Find("Data");
        received.fields = received.command == CMD_LOGIN && data
                              ? DdnsCodec::ParseList(DecryptData(*data))
                              : outer;
    }

    std::string answer;
    {
        std::lock_guard guard(m_lock);
        m_clientAddress = received.fromAddress;
        m_clientPort = received.fromPort;
        if (onAssPort && m_ackHeartbeats)
            answer = std::string("\x01"
                                 "C=6\x01");
        else if (!onAssPort && received.command == CMD_LOGIN && m_mode != LoginMode::Silent)
            answer = BuildReply(received.fromAddress);
        m_log.push_back(std::move(received));
    }
    if (!answer.empty())
        SendTo(fd, answer, text, ntohs(from.sin_port));
}

std::string ProtocolPeer::BuildReply(const std::string& egress) const
{
    KeyValueMap inner;
    switch (m_mode) {
    case LoginMode::Accept: {
        const Reply& r = m_reply;
        inner["OK"] = "Y";
        inner["K"] = r.key;
        inner["ExitQEL"] = r.egress.empty() ? egress : r.egress;
        inner["HasTop"] = "N";
        inner["ReportIPSpan"] = std::to_string(r.reportSpan);
        inner["ReLoginTimer"] = std::to_string(r.reloginHours);
        if (r.namesServers) {
            inner["UpdateSvr1"] = r.server1.empty() ? m_address : r.server1;
            inner["UpdateSvr2"] = r.server2.empty() ? m_address : r.server2;
        }
        inner["Version"] = r.version;
        inner["DownLoadURL"] = r.downloadUrl;
        inner["ForceUpdate"] = r.forceUpdate ? "Y" : "N";
        for (size_t i = 0; i < r.domains.size(); ++i) {
            const DomainInfo& d = r.domains[i];
            inner["Domain" + std::to_string(i)] = Utf8ToGbk(d.name) + ";" +
                                                  std::to_string(d.level) + ";" + d.alsoOn + ";" +
                                                  d.expiry + ";" + (d.resolvesHere ? "1" : "0");
        }
        break;
    }
    case LoginMode::Refuse:
        inner["OK"] = "N";
        inner["ErrorCode"] = std::to_string(m_refusalCode);
        inner["MSG"] = Utf8ToGbk(m_refusalMessage);
        break;
    case LoginMode::Redirect:
        inner["OK"] = "N";
        inner["ErrorCode"] = "7";
        inner["MSG"] = "";
        inner["UpdateSvr1"] = m_reply.server1;
        inner["UpdateSvr2"] = m_reply.server2;
        break;
    case LoginMode::Silent:
        return {};
    }
    KeyValueMap outer;
    outer["C"] = "2";
    outer["Data"] = EncryptData(inner.Serialize("\x01", "="));
    return outer.Serialize("\x01", "=");
}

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
    SendRaw("\x01"
            "C=4\x01");
}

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

void ProtocolPeer::SendLoginReplyTo(const std::string& address, int port)
{
    std::string reply;
    {
        std::lock_guard guard(m_lock);
        reply = BuildReply(address);
    }
    SendTo(m_mainFd, reply, address, port);
}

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

std::vector<ProtocolPeer::Received> ProtocolPeer::Of(int command) const
{
    std::vector<Received> matching;
    for (auto& r : Log())
        if (r.command == command)
            matching.push_back(std::move(r));
    return matching;
}
