#pragma once

#include <cstddef>
#include <string>

// The engine's one IPv4 UDP socket, bound to any address and a port the system picks.
class UdpSocket
{
public:
    UdpSocket() = default;
    virtual ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // 0 on success.
    virtual int Create();
    // host is a dotted address or a name (looked up, blocking). What cannot be resolved
    // is not sent; nothing is reported.
    virtual void SendTo(const char* data, size_t length, const std::string& host, int port);
    // The receive result; when positive, length becomes the datagram's length and the
    // sender's dotted address and port (host order) are filled in.
    virtual long ReceiveFrom(char* buffer, size_t& length, std::string& address, int& port);
    virtual void Close();

    int Handle() const { return m_socket; }

    // The first IPv4 address of a dotted text or a name; false when there is none.
    static bool Resolve(const std::string& host, std::string& dotted);

private:
    int m_socket = -1;
};
