/*
 * Runs the DDNS session on a single engine thread. Start opens the UDP socket, registers the
 * receive handler and starts the event loop; from then on every session change happens on that
 * thread. Calls from other threads either post a FunctionTask (StartLogin, PostLogout) or post one
 * and wait for it (Logout, Flush, SetPortMapper). The current DdnsState receives each datagram and
 * moves the engine between the login and heartbeat states through the Enter methods. Status is
 * copied under m_statusLock for readers, and observers are called with a count that lets
 * RemoveObserver wait until a report has finished.
 */
#include "ddns/DynamicDns.h"

#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"
#include "ddns/EngineTask.h"
#include "ddns/HeartbeatState.h"
#include "ddns/LoginState.h"
#include "ddns/SessionObserver.h"
#include "platform/Clock.h"
#include "upnp/UpnpImpl.h"

#include <algorithm>

#define ENGINE_LOG(level, text) m_log.Write(__FILE__, __LINE__, (level), (text))

DynamicDns::DynamicDns(ClientSettings& settings, Logger& log, Clock& clock)
    : m_settings(settings), m_log(log), m_clock(clock), m_loop(clock),
      m_portMapper(std::make_unique<UpnpImpl>(settings, log))
{
}

DynamicDns::~DynamicDns()
{
    Stop();
}

DynamicDns& DynamicDns::Instance()
{
    static DynamicDns engine(ClientSettings::Instance(), Logger::Instance(), Clock::System());
    return engine;
}

bool DynamicDns::Start()
{
    // A joinable thread means Start already succeeded, so a second call changes nothing.
    if (m_thread.joinable())
        return true;
    // The key schedule is reset before the thread exists, so no other thread is sealing while
    // SetDataKey runs.
    SetDataKey(kDataKey);
    if (m_socket.Create() != 0) {
        ENGINE_LOG(LogLevel::Errr, "创建UDP SOCKET失败");
        return false;
    }
    // AddSocket reports failure as 0; the socket is closed so that a later Start creates it again.
    if (m_loop.AddSocket(m_socket.Handle(), SocketHandler::kRead, &m_receiveHandler) == 0) {
        ENGINE_LOG(LogLevel::Errr, "增加UDP事件监测失败");
        m_socket.Close();
        return false;
    }
    m_thread = std::thread([this] { m_loop.Run(); });
    return true;
}

void DynamicDns::Stop()
{
    // Logout runs while the loop is still up, so the offline notice is sent and the state is
    // stopped on the engine thread.
    Logout();
    if (m_thread.joinable()) {
        m_loop.Stop();
        m_thread.join();
    }
    // Once the thread is joined no handler can be running, so the retired states are freed
    // directly.
    m_retired.clear();
    m_socket.Close();
}

void DynamicDns::RunAndWait(std::function<void()> work)
{
    if (!m_thread.joinable() || m_loop.OnLoopThread()) {
        work();
        return;
    }
    auto task = std::make_shared<FunctionTask>(std::move(work));
    m_loop.PostTask(task);
    // WaitEvent blocks until the loop has run Execute and set the event; the shared pointer keeps
    // the task alive for whichever side finishes last.
    task->WaitEvent();
}

void DynamicDns::StartLogin(const LoginTarget& target)
{
    // The fields change on the engine thread, after the logout and while no state runs,
    // so the caller never waits for an engine that may be busy with the router.
    auto enterLogin = [=, this] {
        DoLogout();
        m_request = target.request;
        m_servers[0] = target.server1;
        m_servers[1] = target.server2;
        m_servers[2] = target.defaultServer1;
        m_servers[3] = target.defaultServer2;
        m_nMainPort = target.mainPort;
        m_nAssPort = target.assPort;
        PublishStatus();
        EnterLoginState();
    };
    // Before Start or after Stop the request is dropped: nothing is stored and no login begins.
    if (!m_thread.joinable())
        return;
    if (m_loop.OnLoopThread())
        enterLogin();
    else
        m_loop.PostTask(std::make_shared<FunctionTask>(enterLogin));
}

void DynamicDns::Logout()
{
    RunAndWait([this] { DoLogout(); });
}

void DynamicDns::PostLogout()
{
    if (!m_thread.joinable() || m_loop.OnLoopThread())
        DoLogout();
    else
        m_loop.PostTask(std::make_shared<FunctionTask>([this] { DoLogout(); }));
}

void DynamicDns::DoLogout()
{
    // Only an online session sends the offline notice and tells observers the session was reset; a
    // login still in progress is stopped without either.
    if (m_sessionState == SessionState::Online) {
        ENGINE_LOG(LogLevel::Info, "向服务器发送离线数据包");
        char buffer[DdnsCodec::kOfflineBufferSize];
        const size_t length = DdnsCodec().BuildOfflineRequest(m_lastReply.key, buffer);
        // A session key too long for the notice is not sent cut short.
        if (length <= sizeof buffer)
            m_socket.SendTo(buffer, length, m_strCurrentServer, m_nMainPort);
        StopState();
        NotifySessionReset();
    } else {
        StopState();
    }
}

void DynamicDns::StopState()
{
    if (m_state) {
        m_state->Stop();
        RetireState();
    }
    // The state becomes Stopped even when no DdnsState existed, so repeated logouts end in the
    // same place.
    m_sessionState = SessionState::Stopped;
    PublishStatus();
}

void DynamicDns::RetireState()
{
    if (!m_state)
        return;
    m_retired.push_back(std::move(m_state));
    // Tasks run after every timer and socket handler of the pass: by then the retired
    // state's handler has returned.
    m_loop.PostTask(std::make_shared<FunctionTask>([this] { m_retired.clear(); }));
}

void DynamicDns::QueryStatus(SessionStatus& status)
{
    std::lock_guard guard(m_statusLock);
    status.userName = m_status.userName;
    status.state = m_status.state;
    status.egress = m_status.egress;
    // Domains are appended to what the status already holds, while every other field is
    // overwritten.
    status.domains.insert(status.domains.end(), m_status.domains.begin(), m_status.domains.end());
    status.server = m_status.server;
    status.onlineSinceMs = m_status.onlineSinceMs;
    status.lastAnswerMs = m_status.lastAnswerMs;
    status.reportSpanMs = m_status.reportSpanMs;
    status.mapping = m_status.mapping;
    // The current time is read when the query is made, so the caller can work out ages such as
    // nowMs minus lastAnswerMs.
    status.nowMs = m_clock.NowMs();
}

void DynamicDns::NoteHeartbeatAnswer()
{
    const std::uint32_t now = m_clock.NowMs();
    std::lock_guard guard(m_statusLock);
    m_status.lastAnswerMs = now;
}

void DynamicDns::Flush()
{
    RunAndWait([] {});
}

void DynamicDns::PublishStatus()
{
    std::lock_guard guard(m_statusLock);
    m_status.userName = m_request.userName;
    m_status.state = m_sessionState;
    m_status.egress = m_lastReply.egress;
    m_status.domains = m_lastReply.domains;
    // Leaving Online clears the server and the mapping, but onlineSinceMs, lastAnswerMs and
    // reportSpanMs keep their last values.
    if (m_sessionState != SessionState::Online) {
        m_status.server.clear();
        m_status.mapping = UpnpMapping();
    }
}

void DynamicDns::SetPortMapper(std::unique_ptr<PortMapper> mapper)
{
    if (!mapper)
        return;
    // Swapped on the engine thread, so never under a state that is calling the old one.
    RunAndWait([this, &mapper] { m_portMapper = std::move(mapper); });
}

void DynamicDns::AddObserver(SessionObserver* observer)
{
    std::lock_guard guard(m_observerLock);
    m_observers.push_back(observer);
}

void DynamicDns::RemoveObserver(SessionObserver* observer)
{
    std::unique_lock lock(m_observerLock);
    const auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it != m_observers.end())
        m_observers.erase(it);
    // On the loop thread the count may include the very report this call is inside, so waiting
    // there would never end.
    if (!m_loop.OnLoopThread())
        m_reportDone.wait(lock, [this] { return m_nReporting == 0; });
}

template <typename Call> void DynamicDns::Notify(Call call)
{
    std::vector<SessionObserver*> observers;
    {
        std::lock_guard guard(m_observerLock);
        // The list is copied so that the lock is not held while observers run, and so an observer
        // that adds or removes observers does not disturb the loop.
        observers = m_observers;
        ++m_nReporting;
    }
    for (SessionObserver* observer : observers)
        call(*observer);
    {
        std::lock_guard guard(m_observerLock);
        --m_nReporting;
    }
    // Wakes any RemoveObserver that is waiting for m_nReporting to reach 0.
    m_reportDone.notify_all();
}

void DynamicDns::NotifyLoginFailed(const std::string& message)
{
    Notify([&](SessionObserver& o) { o.OnLoginFailed(message); });
}

void DynamicDns::NotifyLoginSucceeded(const LoginReply& reply)
{
    Notify([&](SessionObserver& o) { o.OnLoginSucceeded(reply); });
}

void DynamicDns::NotifySessionReset()
{
    Notify([](SessionObserver& o) { o.OnSessionReset(); });
}

void DynamicDns::NotifyLoginStarted(int mappingResult)
{
    Notify([&](SessionObserver& o) { o.OnLoginStarted(mappingResult); });
}

void DynamicDns::SetServers(const std::string& server1, const std::string& server2)
{
    if (!server1.empty())
        m_servers[0] = server1;
    if (!server2.empty())
        m_servers[1] = server2;
}

void DynamicDns::DropForeignDatagram(const char* file, int line, const std::string& text)
{
    // Count decides whether this drop gets a log line; an empty result means it is only counted.
    const std::string logLine = m_foreign.Count(m_clock.NowMs(), text);
    if (!logLine.empty())
        m_log.Write(file, line, LogLevel::Warn, logLine);
}

void DynamicDns::EnterLoginState()
{
    m_state = std::make_unique<LoginState>(*this);
    m_sessionState = SessionState::LoggingIn;
    PublishStatus();
    m_state->Start();
}

void DynamicDns::EnterHeartbeatState(const LoginReply& reply, const std::string& server,
                                     const UpnpMapping& mapping)
{
    // The calling login state is moved aside before m_state is overwritten; destroying it here
    // would free it while its own handler is still running.
    RetireState();
    m_lastReply = reply;
    m_strCurrentServer = server;
    m_state = std::make_unique<HeartbeatState>(*this, server, mapping);
    m_sessionState = SessionState::Online;
    {
        // The online time and the last answer both start now, so the answer's age starts at zero.
        const std::uint32_t now = m_clock.NowMs();
        std::lock_guard guard(m_statusLock);
        m_status.server = server;
        m_status.onlineSinceMs = now;
        m_status.lastAnswerMs = now;
        m_status.reportSpanMs = HeartbeatState::ReportSpanMs(reply.reportSpan);
        m_status.mapping = mapping;
    }
    PublishStatus();
    m_state->Start();
    ENGINE_LOG(LogLevel::Info, "进入心跳维持状态");
}

void DynamicDns::ReloginWithReplyServers()
{
    // Servers named in the last reply replace only their own entries, and then a fresh login
    // starts with the updated list.
    SetServers(m_lastReply.server1, m_lastReply.server2);
    RetireState();
    EnterLoginState();
    ENGINE_LOG(LogLevel::Info, "进入登陆状态");
}

void DynamicDns::ReceiveHandler::OnEvent(int flags)
{
    // Only readability is handled; other flags are ignored.
    if (!(flags & kRead))
        return;
    // The length goes in as the buffer's capacity, and its value after the call is what OnDatagram
    // receives as the datagram's length.
    size_t length = m_buffer.size();
    std::string address;
    int port = 0;
    if (m_engine.m_socket.ReceiveFrom(m_buffer.data(), length, address, port) <= 0)
        return;
    // With no current state, for example after a logout, the datagram is read and dropped.
    if (m_engine.m_state)
        m_engine.m_state->OnDatagram(m_buffer.data(), length, address, port);
}
