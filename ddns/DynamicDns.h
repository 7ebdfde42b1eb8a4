#pragma once

#include "ddns/EventLoop.h"
#include "ddns/ForeignDatagramLog.h"
#include "ddns/LoginReply.h"
#include "ddns/LoginRequest.h"
#include "ddns/LoginTarget.h"
#include "ddns/SessionState.h"
#include "ddns/SessionStatus.h"
#include "ddns/SocketHandler.h"
#include "ddns/UdpSocket.h"
#include "upnp/PortMapper.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Clock;
class ClientSettings;
class DdnsState;
class EngineTask;
class Logger;
class SessionObserver;
struct UpnpMapping;

// The session engine: one UDP socket, one thread running the event loop, and the current
// session state. Other threads drive it through Start, Stop, StartLogin, Logout and
// QueryStatus; it reports through SessionObserver, on its own thread.
class DynamicDns
{
public:
    static constexpr size_t kReceiveBufferSize = 65536;

    DynamicDns(ClientSettings& settings, Logger& log, Clock& clock);
    ~DynamicDns();
    DynamicDns(const DynamicDns&) = delete;
    DynamicDns& operator=(const DynamicDns&) = delete;

    static DynamicDns& Instance();

    bool Start();
    // Logs out (the offline notice goes first while online), ends the thread, closes the
    // socket. Harmless when the engine never started, and when run twice.
    void Stop();
    // Returns at once: the logout and the new login run in order on the engine thread.
    void StartLogin(const LoginTarget& target);
    // Waits until the session has ended.
    void Logout();
    // Ends the session without waiting: for the user interface, which must not stall while
    // the engine thread talks to the router.
    void PostLogout();
    // The session as the engine last published it; never waits for the engine thread,
    // which may be busy with the router for seconds.
    void QueryStatus(SessionStatus& status);
    // Waits until the engine thread has run everything posted before this call.
    void Flush();
    void AddObserver(SessionObserver* observer);
    // From another thread it also waits for a report under way, so that the observer may
    // be destroyed right after; from inside a report it does not wait.
    void RemoveObserver(SessionObserver* observer);
    // Replaces the router mapper (a UpnpImpl on the engine's settings and log unless
    // replaced); it takes effect between two tasks of the engine thread.
    void SetPortMapper(std::unique_ptr<PortMapper> mapper);

    // Engine thread only, for the states.
    void EnterLoginState();
    void EnterHeartbeatState(const LoginReply& reply, const std::string& server,
                             const UpnpMapping& mapping);
    void ReloginWithReplyServers();
    void NotifyLoginFailed(const std::string& message);
    void NotifyLoginSucceeded(const LoginReply& reply);
    void NotifySessionReset();
    void NotifyLoginStarted(int mappingResult);
    // A heartbeat answer came: the status shows its age.
    void NoteHeartbeatAnswer();

    EventLoop& Loop() { return m_loop; }
    UdpSocket& Socket() { return m_socket; }
    ClientSettings& Settings() { return m_settings; }
    Logger& Log() { return m_log; }
    Clock& GetClock() { return m_clock; }
    PortMapper& Mapper() { return *m_portMapper; }
    LoginRequest& Request() { return m_request; }
    const LoginReply& LastReply() const { return m_lastReply; }
    // 0 server 1, 1 server 2, 2 default server 1, 3 default server 2.
    const std::string& Server(int index) const { return m_servers[index & 3]; }
    // An empty name leaves its server as it is: a reply that names none must not send the
    // next login nowhere.
    void SetServers(const std::string& server1, const std::string& server2);
    // A datagram dropped because another host than the current server sent it: counted,
    // and logged with text at most once a minute.
    void DropForeignDatagram(const char* file, int line, const std::string& text);
    std::uint64_t ForeignDatagrams() const { return m_foreign.Total(); }
    int MainPort() const { return m_nMainPort; }
    int AssPort() const { return m_nAssPort; }
    SessionState State() const { return m_sessionState; }

private:
    class ReceiveHandler : public SocketHandler
    {
    public:
        explicit ReceiveHandler(DynamicDns& engine) : m_engine(engine) {}
        void OnEvent(int flags) override;

    private:
        DynamicDns& m_engine;
        std::vector<char> m_buffer = std::vector<char>(kReceiveBufferSize);
    };

    // Runs the work on the engine thread and waits; inline when no loop runs (or when
    // already on the engine thread, where waiting would never end).
    void RunAndWait(std::function<void()> work);
    void DoLogout();
    void StopState();
    void PublishStatus();
    // A state may be replaced from inside its own handler: the old one is kept until the
    // loop has left that handler.
    void RetireState();
    template <typename Call> void Notify(Call call);

    ClientSettings& m_settings;
    Logger& m_log;
    Clock& m_clock;
    EventLoop m_loop;
    UdpSocket m_socket;
    std::unique_ptr<PortMapper> m_portMapper;
    ReceiveHandler m_receiveHandler{*this};
    std::unique_ptr<DdnsState> m_state;
    std::vector<std::unique_ptr<DdnsState>> m_retired;
    SessionState m_sessionState = SessionState::Stopped;
    LoginRequest m_request;
    LoginReply m_lastReply;
    std::string m_servers[4];
    int m_nMainPort = 0;
    int m_nAssPort = 0;
    std::string m_strCurrentServer;
    ForeignDatagramLog m_foreign;
    std::mutex m_statusLock;
    SessionStatus m_status;
    std::mutex m_observerLock;
    std::condition_variable m_reportDone;
    int m_nReporting = 0;
    std::vector<SessionObserver*> m_observers;
    std::thread m_thread;
};
