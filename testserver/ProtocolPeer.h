#pragma once

#include "config/KeyValueMap.h"
#include "ddns/DomainInfo.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The server side of the DDNS protocol, on loopback, for tests and for trying the client
// on one machine: answers logins as told, acks heartbeats, sends relogin requests and
// junk, and records everything it receives.
class ProtocolPeer
{
public:
    enum class LoginMode
    {
        Accept,
        Refuse,
        Redirect,
        Silent
    };

    struct Reply
    {
        std::string key = "a1B2c3D4e5F6g7H8";
        int reportSpan = 60000;
        int reloginHours = 24;
        std::string server1; // empty: this peer's own address
        std::string server2;
        bool namesServers = true; // false: an accepted reply carries no servers at all
        std::vector<DomainInfo> domains;
        std::string version;
        std::string downloadUrl;
        bool forceUpdate = false;
        std::string egress; // empty: the address the request came from
    };

    struct Received
    {
        std::uint64_t atUs; // CLOCK_MONOTONIC
        bool onAssPort;
        std::string bytes;
        std::string fromAddress;
        int fromPort;
        int command;        // "C", or 0 for a heartbeat (no framing)
        KeyValueMap fields; // a login's opened inner list, or the outer list
    };

    // Binds UDP on address at both ports (0: the system picks). False when it cannot.
    bool Open(const std::string& address, int mainPort = 0, int assPort = 0);
    ~ProtocolPeer();

    const std::string& Address() const { return m_address; }
    int MainPort() const { return m_mainPort; }
    int AssPort() const { return m_assPort; }
    // For callers that wait on the sockets together with descriptors of their own.
    int MainFd() const { return m_mainFd; }
    int AssFd() const { return m_assFd; }

    void SetReply(const Reply& reply);
    void SetLoginMode(LoginMode mode);
    void SetRefusal(const std::string& message, int errorCode);
    void SetAckHeartbeats(bool ack);

    // Handles what has arrived; waits up to timeoutMs for the first datagram. Returns the
    // number handled.
    int Poll(int timeoutMs = 0);
    // Sends a relogin request, or any bytes, to the client that spoke last.
    void SendRelogin();
    void SendRaw(const std::string& bytes);
    // Any bytes to any address and port, from this peer's main port.
    void SendRawTo(const std::string& bytes, const std::string& address, int port);
    // A sealed login reply as this peer would send it, to any address and port.
    void SendLoginReplyTo(const std::string& address, int port);

    std::vector<Received> Log() const;
    void ClearLog();
    // The received datagrams of one command (0 for heartbeats).
    std::vector<Received> Of(int command) const;

private:
    void Handle(int fd, bool onAssPort);
    std::string BuildReply(const std::string& egress) const;
    void SendTo(int fd, const std::string& bytes, const std::string& address, int port);

    std::string m_address;
    int m_mainFd = -1;
    int m_assFd = -1;
    int m_mainPort = 0;
    int m_assPort = 0;
    mutable std::mutex m_lock;
    Reply m_reply;
    LoginMode m_mode = LoginMode::Accept;
    std::string m_refusalMessage = "登录失败";
    int m_refusalCode = 3;
    bool m_ackHeartbeats = true;
    std::string m_clientAddress;
    int m_clientPort = 0;
    std::vector<Received> m_log;
};
