#include "ddns/HeartbeatState.h"

#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"

#include <algorithm>

#define STATE_LOG(level, text) m_engine.Log().Write(__FILE__, __LINE__, (level), (text))

HeartbeatState::HeartbeatState(DynamicDns& engine, std::string server, const UpnpMapping& mapping)
    : m_engine(engine), m_strCurrentServer(std::move(server)), m_mapping(mapping),
      m_nReportSpan(ReportSpanMs(engine.LastReply().reportSpan))
{
}

HeartbeatState::~HeartbeatState() = default;

std::uint32_t HeartbeatState::ReportSpanMs(int reportSpan)
{
    // A span of 0 would fire on every pass of the loop.
    if (reportSpan <= 0)
        return kFallbackReportSpan;
    return std::max(static_cast<std::uint32_t>(reportSpan), kShortestReportSpan);
}

std::uint32_t HeartbeatState::ReloginPeriodMs(int reloginHours)
{
    // No period, no relogin timer; one longer than the loop can time waits as long as it
    // can (about 24 days).
    if (reloginHours <= 0)
        return 0;
    const std::uint64_t ms = static_cast<std::uint64_t>(reloginHours) * 3600u * 1000u;
    return ms > kLongestInterval ? kLongestInterval : static_cast<std::uint32_t>(ms);
}

void HeartbeatState::Start()
{
    m_nLastAnswer = m_engine.GetClock().NowMs();
    m_nHeartbeatTimerId = m_engine.Loop().AddTimer(m_nReportSpan, &m_heartbeatHandler);
    SendHeartbeat();
    if (const std::uint32_t period = ReloginPeriodMs(m_engine.LastReply().reloginHours))
        m_nReloginTimerId = m_engine.Loop().AddTimer(period, &m_reloginHandler);
}

void HeartbeatState::Stop()
{
    for (int* id : {&m_nHeartbeatTimerId, &m_nReloginTimerId}) {
        if (*id != 0) {
            m_engine.Loop().RemoveTimer(*id);
            *id = 0;
        }
    }
}

void HeartbeatState::SendHeartbeat()
{
    const size_t length = DdnsCodec().BuildHeartbeat(m_engine.LastReply().key, m_sendBuffer);
    // A key longer than the heartbeat's room is not sent cut short; the silence limit
    // then starts a new login.
    if (length <= sizeof m_sendBuffer) {
        std::string address =
            m_engine.Socket().SendTo(m_sendBuffer, length, m_strCurrentServer, m_engine.AssPort());
        // A failed lookup keeps the last known address: answers to earlier heartbeats count.
        if (!address.empty())
            m_strServerAddress = std::move(address);
    }
    STATE_LOG(LogLevel::Info, "向服务器:" + m_strCurrentServer + "发送心跳包");
}

void HeartbeatState::OnHeartbeatTick()
{
    if (m_engine.Settings().GetEnableUpnp()) {
        if (m_mapping.mapped) {
            if (!m_engine.Mapper().CheckMapping(m_mapping)) {
                STATE_LOG(LogLevel::Info, "监控UPNP端口映射信息无效了，准备重新登录");
                StartNewLogin();
                return;
            }
        } else {
            m_engine.Mapper().CreateMapping(m_mapping);
        }
    }
    const std::uint32_t now = m_engine.GetClock().NowMs();
    const auto silence = static_cast<std::int32_t>(now - m_nLastAnswer);
    // Less than none: the clock stepped back, or leapt more than half its wrap (weeks of
    // suspend). Counting from here still ends a silent session within five spans; left as
    // it is, the silence would look negative for up to 24 days.
    if (silence < 0)
        m_nLastAnswer = now;
    if (static_cast<std::int64_t>(silence) > 5 * static_cast<std::int64_t>(m_nReportSpan)) {
        STATE_LOG(LogLevel::Info, "没有收到服务器的心跳应答");
        StartNewLogin();
        return;
    }
    SendHeartbeat();
}

void HeartbeatState::OnReloginTimer()
{
    STATE_LOG(LogLevel::Info, "重新登录计时器触发");
    StartNewLogin();
}

void HeartbeatState::StartNewLogin()
{
    Stop();
    // This retires the state; only the engine is used afterwards.
    DynamicDns& engine = m_engine;
    engine.ReloginWithReplyServers();
    engine.NotifySessionReset();
    engine.Log().Write(__FILE__, __LINE__, LogLevel::Info, "重新登录服务器");
}

void HeartbeatState::OnDatagram(const char* data, size_t length, const std::string& address, int)
{
    if (address != m_strCurrentServer && address != m_strServerAddress) {
        m_engine.DropForeignDatagram(__FILE__, __LINE__, "收到非当前服务器的数据包，丢弃");
        return;
    }
    const auto message = DdnsCodec().ParseServerMessage(data, length);
    if (!message)
        return;
    if (message->type == CMD_RELOGIN) {
        STATE_LOG(LogLevel::Info, "收到服务器的重登陆请求");
        Stop();
        DynamicDns& engine = m_engine;
        engine.ReloginWithReplyServers();
        engine.NotifySessionReset();
    } else if (message->type == CMD_HEARTBEAT_ACK) {
        m_nLastAnswer = m_engine.GetClock().NowMs();
        m_engine.NoteHeartbeatAnswer();
        STATE_LOG(LogLevel::Info, "收到服务器的心跳应答");
    }
}
