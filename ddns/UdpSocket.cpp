/*
 * Wraps one IPv4 UDP socket: Create binds it, SendTo resolves a name through the replaceable
 * resolver unless it is dotted and returns the address sent to, ReceiveFrom reads a waiting
 * datagram without blocking, and Close frees the descriptor so Create can run again.
 */
#include "ddns/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Dotted(const in_addr& address)
{
    // The buffer is sized for the longest dotted IPv4 text.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool LookUpName(const std::string& host, std::string& dotted)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    // Only the first result is taken; the AF_INET hint makes its address a sockaddr_in.
    dotted = Dotted(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr);
    freeaddrinfo(result);
    return true;
}

} // namespace

UdpSocket::UdpSocket() : m_resolver(LookUpName) {}

UdpSocket::~UdpSocket()
{
    Close();
}

int UdpSocket::Create()
{
    // Closing first keeps a repeated Create from leaking the earlier descriptor.
    Close();
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_socket < 0)
        return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose the local port.
    any.sin_port = 0;
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        Close();
        return -1;
    }
    return 0;
}

std::string UdpSocket::SendTo(const char* data, size_t length, const std::string& host, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (m_socket < 0)
        return {};
    // A dotted host needs no lookup.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        std::string resolved;
        if (!m_resolver(host, resolved) || inet_pton(AF_INET, resolved.c_str(), &to.sin_addr) != 1)
            return {};
    }
    sendto(m_socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return Dotted(to.sin_addr);
}

long UdpSocket::ReceiveFrom(char* buffer, size_t& length, std::string& address, int& port)
{
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(m_socket, buffer, length, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    // With nothing queued the call returns -1 instead of waiting; the outputs change only for a
    // positive count, so an empty datagram's 0 leaves them as passed.
    if (n > 0) {
        length = static_cast<size_t>(n);
        address = Dotted(from.sin_addr);
        port = ntohs(from.sin_port);
    }
    return n;
}

void UdpSocket::Close()
{
    if (m_socket >= 0) {
        close(m_socket);
        // Resetting to -1 makes a later Close or the destructor do nothing.
        m_socket = -1;
    }
}
