#pragma once

#include "ddns/DdnsState.h"
#include "ddns/TimerHandler.h"
#include "upnp/UpnpMapping.h"

#include <cstdint>
#include <string>
#include <vector>

class DynamicDns;

// Logging in: maps the router port once, sends the login request, and resends it round
// the four servers on a growing interval until a reply comes.
class LoginState : public DdnsState
{
public:
    static constexpr std::uint32_t kFirstInterval = 3000;
    static constexpr std::uint32_t kIntervalCeiling = 604800000; // 7 days
    static constexpr int kTimeoutsPerDoubling = 12;

    explicit LoginState(DynamicDns& engine);
    ~LoginState() override;

    void Start() override;
    void Stop() override;
    void OnDatagram(const char* data, size_t length, const std::string& address, int port) override;

private:
    class TimeoutHandler : public TimerHandler
    {
    public:
        explicit TimeoutHandler(LoginState& state) : m_state(state) {}
        void OnTimer() override { m_state.OnTimeout(); }

    private:
        LoginState& m_state;
    };

    void OnTimeout();
    void SendLoginRequest();
    bool IsFromCurrentServer(const std::string& address) const;
    void DoubleInterval();

    DynamicDns& m_engine;
    TimeoutHandler m_timerHandler{*this};
    std::vector<char> m_sendBuffer;
    std::string m_strCurrentServer;
    // Where the last request went, looked up when it was sent: replies are checked against
    // it, so a stranger's datagram never costs a name lookup.
    std::string m_strCurrentAddress;
    int m_nServerIndex = 0;
    int m_nTimerId = 0;
    int m_nTimeoutCount = 0;
    std::uint32_t m_nInterval = kFirstInterval;
    UpnpMapping m_mapping;
    // Only the first redirect restarts at once; later ones wait for the next time-out, so a
    // server that redirects to itself gets one request per interval.
    bool m_bRedirected = false;
    bool m_bRestartPending = false;
};
