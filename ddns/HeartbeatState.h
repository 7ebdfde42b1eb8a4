#pragma once

#include "ddns/DdnsCodec.h"
#include "ddns/DdnsState.h"
#include "ddns/TimerHandler.h"
#include "upnp/UpnpMapping.h"

#include <cstdint>
#include <string>

class DynamicDns;

// Online: a heartbeat every report span to the second port, and a watch on the answers,
// the server's relogin request, the router mapping and the relogin period.
class HeartbeatState : public DdnsState
{
public:
    // Guards for replies that give no usable period.
    static constexpr std::uint32_t kFallbackReportSpan = 60000;
    // A shorter span would flood the server and the log.
    static constexpr std::uint32_t kShortestReportSpan = 200;
    // The loop's clock wraps every 49.7 days: a timer nearly that long, checked a little
    // late, would look not yet due and wait another round. Half the wrap leaves room.
    static constexpr std::uint32_t kLongestInterval = 0x7FFFFFFFu;

    HeartbeatState(DynamicDns& engine, std::string server, const UpnpMapping& mapping);
    ~HeartbeatState() override;

    void Start() override;
    void Stop() override;
    void OnDatagram(const char* data, size_t length, const std::string& address, int port) override;

    // The heartbeat period and the relogin period in milliseconds (0: none) for a reply's
    // values, with the guards applied.
    static std::uint32_t ReportSpanMs(int reportSpan);
    static std::uint32_t ReloginPeriodMs(int reloginHours);

private:
    template <void (HeartbeatState::*Tick)()> class Handler : public TimerHandler
    {
    public:
        explicit Handler(HeartbeatState& state) : m_state(state) {}
        void OnTimer() override { (m_state.*Tick)(); }

    private:
        HeartbeatState& m_state;
    };

    void OnHeartbeatTick();
    void OnReloginTimer();
    void SendHeartbeat();
    void StartNewLogin();

    DynamicDns& m_engine;
    Handler<&HeartbeatState::OnHeartbeatTick> m_heartbeatHandler{*this};
    std::string m_strCurrentServer;
    // The address the last heartbeat went to: only it may ack or ask for a relogin.
    std::string m_strServerAddress;
    int m_nHeartbeatTimerId = 0;
    char m_sendBuffer[DdnsCodec::kHeartbeatBufferSize] = {};
    std::uint32_t m_nLastAnswer = 0;
    UpnpMapping m_mapping;
    Handler<&HeartbeatState::OnReloginTimer> m_reloginHandler{*this};
    int m_nReloginTimerId = 0;
    std::uint32_t m_nReportSpan;
};
