/*
 * Drives a login: Start maps the router port, sends to server 0 and adds a periodic timeout. Each
 * timeout moves to the next of the four servers and resends; every twelfth re-adds the timer at
 * double the interval. A reply from the current server either hands over to the heartbeat state,
 * takes new servers from a redirect, or doubles the interval after a refusal.
 */
#include "ddns/LoginState.h"

#include "config/Logger.h"
#include "ddns/DdnsCodec.h"
#include "ddns/DynamicDns.h"

#define STATE_LOG(level, text) m_engine.Log().Write(__FILE__, __LINE__, (level), (text))

LoginState::LoginState(DynamicDns& engine)
    : m_engine(engine), m_sendBuffer(DdnsCodec::kLoginBufferSize)
{
}

LoginState::~LoginState() = default;

void LoginState::Start()
{
    const bool mapped = m_engine.Mapper().CreateMapping(m_mapping);
    m_engine.NotifyLoginStarted(mapped ? 0 : -1);
    m_strCurrentServer = m_engine.Server(0);
    m_nServerIndex = 0;
    SendLoginRequest();
    m_nTimerId = m_engine.Loop().AddTimer(m_nInterval, &m_timerHandler);
}

void LoginState::Stop()
{
    if (m_nTimerId != 0) {
        m_engine.Loop().RemoveTimer(m_nTimerId);
        m_nTimerId = 0;
    }
}

void LoginState::SendLoginRequest()
{
    LoginRequest& request = m_engine.Request();
    request.mapPort = m_mapping.externalPort;
    request.mapAddr = m_mapping.externalAddress;
    const size_t length = DdnsCodec().BuildLoginRequest(request, m_sendBuffer);
    // A request too large for the buffer is not sent; the time-outs go on as for a loss.
    m_strCurrentAddress.clear();
    if (length <= m_sendBuffer.size())
        m_strCurrentAddress = m_engine.Socket().SendTo(m_sendBuffer.data(), length,
                                                       m_strCurrentServer, m_engine.MainPort());
    STATE_LOG(LogLevel::Info, "向服务器:" + m_strCurrentServer + "发送登录包");
}

void LoginState::DoubleInterval()
{
    // Doubling stops once the ceiling is reached: from 3000 ms the eighteenth doubling gives
    // 786432000 ms, which then stays.
    if (m_nInterval < kIntervalCeiling)
        m_nInterval *= 2;
}

void LoginState::OnTimeout()
{
    if (m_bRestartPending) {
        // A redirect that came while one had already been followed: its restart is due.
        m_bRestartPending = false;
        Stop();
        Start();
    } else {
        // The index wraps after 3, so the fifth server tried is server 0 again.
        m_nServerIndex = (m_nServerIndex + 1) % 4;
        m_strCurrentServer = m_engine.Server(m_nServerIndex);
        STATE_LOG(LogLevel::Warn, "登录超时，选择另一台服务器重新登录");
        SendLoginRequest();
    }
    // Example: at 3000 ms, twelve timeouts (36 s) pass before the interval becomes 6000 ms.
    if (++m_nTimeoutCount == kTimeoutsPerDoubling) {
        m_nTimeoutCount = 0;
        m_engine.Loop().RemoveTimer(m_nTimerId);
        DoubleInterval();
        m_nTimerId = m_engine.Loop().AddTimer(m_nInterval, &m_timerHandler);
    }
}

bool LoginState::IsFromCurrentServer(const std::string& address) const
{
    return address == m_strCurrentServer ||
           (!m_strCurrentAddress.empty() && address == m_strCurrentAddress);
}

void LoginState::OnDatagram(const char* data, size_t length, const std::string& address, int)
{
    if (!IsFromCurrentServer(address)) {
        m_engine.DropForeignDatagram(__FILE__, __LINE__, "收到上一个服务器的应答包，丢弃");
        return;
    }
    const auto message = DdnsCodec().ParseServerMessage(data, length);
    if (!message)
        return;
    // A message that parses but is no login reply is logged and the timeout keeps running.
    const auto* reply = dynamic_cast<const LoginReply*>(message.get());
    if (!reply) {
        STATE_LOG(LogLevel::Errr, "登录失败,服务器返回的数据无效");
        return;
    }

    // The timeout is removed for every reply; branches that still wait add it again.
    Stop();
    STATE_LOG(LogLevel::Info, "收到服务器的应答包");
    if (reply->accepted) {
        STATE_LOG(LogLevel::Info, "登录成功");
        STATE_LOG(LogLevel::Info, "出口IP是：" + reply->egress);
        // This retires the state; only the engine and the reply are used afterwards.
        DynamicDns& engine = m_engine;
        engine.EnterHeartbeatState(*reply, m_strCurrentServer, m_mapping);
        engine.NotifyLoginSucceeded(*reply);
    } else if (reply->errorCode == 7) {
        m_engine.SetServers(reply->server1, reply->server2);
        STATE_LOG(LogLevel::Info, "使用服务器端返回的登录地址重新登录");
        if (!m_bRedirected) {
            m_bRedirected = true;
            // Start maps the port again and begins from server 0, keeping the grown interval.
            Start();
        } else {
            m_bRestartPending = true;
            m_nTimerId = m_engine.Loop().AddTimer(m_nInterval, &m_timerHandler);
        }
    } else {
        m_engine.NotifyLoginFailed(reply->msg);
        STATE_LOG(LogLevel::Errr, "登录失败，原因如下：");
        STATE_LOG(LogLevel::Errr, reply->msg);
        STATE_LOG(LogLevel::Info, "重新调整登陆间隔");
        DoubleInterval();
        m_nTimerId = m_engine.Loop().AddTimer(m_nInterval, &m_timerHandler);
    }
}
