#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The engine's one IPv4 UDP socket, bound to any address and a port the system picks.
class UdpSocket
{
public:
    UdpSocket();
    virtual ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // 0 on success.
    virtual int Create();
    // host is a dotted address or a name (looked up, blocking). What cannot be resolved
    // is not sent. Returns the dotted address the datagram went to, empty when none: the
    // address answers are expected from.
    virtual std::string SendTo(const char* data, size_t length, const std::string& host, int port);
    // The receive result; when positive, length becomes the datagram's length and the
    // sender's dotted address and port (host order) are filled in.
    virtual long ReceiveFrom(char* buffer, size_t& length, std::string& address, int& port);
    virtual void Close();

    int Handle() const { return m_socket; }

    // Every name lookup of the engine goes through it (dotted addresses never do); tests
    // count or fake the lookups with it.
    using Resolver = std::function<bool(const std::string& host, std::string& dotted)>;
    void SetResolver(Resolver resolver) { m_resolver = std::move(resolver); }

private:
    int m_socket = -1;
    Resolver m_resolver; // getaddrinfo's first IPv4 address unless a test sets one
};
