#pragma once

#include "app/SessionNotices.h"
#include "ddns/SessionObserver.h"
#include "ddns/UpdateInfo.h"
#include "platform/RouteWatch.h"

#include <functional>
#include <memory>
#include <string>

class ClientSettings;
class DynamicDns;
class Executor;

// Tray menu command ids.
namespace Command {
inline constexpr int LogIn = 32772;
inline constexpr int OpenMainPanel = 32786;
inline constexpr int LogOut = 32815;
inline constexpr int InstallService = 32773;
inline constexpr int RemoveService = 32774;
inline constexpr int AutoLogin = 32781;
inline constexpr int ShowMainAfterLogin = 32777;
inline constexpr int DesktopNotices = 32816;
inline constexpr int StartWithDesktop = 32817;
inline constexpr int ServerSettings = 32778;
inline constexpr int UpnpSettings = 32792;
inline constexpr int IpMonitor = 32787;
inline constexpr int WhoIs = 32788;
inline constexpr int RouteTrace = 32789;
inline constexpr int Ping = 32790;
inline constexpr int Log = 32784;
inline constexpr int Lock = 32811;
inline constexpr int Unlock = 32783;
inline constexpr int About = 32776;
inline constexpr int Exit = 32775;
} // namespace Command

// What the client's hub "DDNS_TRAY" does with or without a display: the engine observer,
// the network watch, the servers and settings the session changes, and the commands that
// need no window. ControlWindow adds the tray, its menus and the dialogs. It lives on the
// executor's loop thread and holds no Qt type, so the headless client links no Qt.
class ControlCore
{
public:
    static constexpr unsigned kNetworkCheckMs = 2000;

    ControlCore(DynamicDns& engine, ClientSettings& settings, Executor& executor,
                std::function<void()> loginWithStoredSettings,
                std::function<bool()> networkAlive = {});
    virtual ~ControlCore();
    ControlCore(const ControlCore&) = delete;
    ControlCore& operator=(const ControlCore&) = delete;

    // Registers with the engine.
    virtual bool Create();
    // Leaves the engine; harmless when run twice.
    virtual void Destroy();

    // Opens the main panel from the loop, after what it is doing now.
    void PostOpenMainPanel();
    // The commands that need no window; others do nothing here.
    virtual void OnCommand(int id);

    bool IsOnline() const { return m_bOnlineIcon; }
    bool NetworkWatchRunning() const { return m_networkTimer != 0 || m_networkReports != 0; }
    // One tick of the network watch.
    void CheckNetwork();

    // Whether no login has succeeded yet in this run.
    static bool& FirstLogin();

    // The Exit command: whoever runs the client ends it, the same way as on a signal.
    void SetExitHandler(std::function<void()> onExit) { m_onExit = std::move(onExit); }

    // Where desktop notices go; none without a desktop, so nothing is shown.
    void SetNoticeSink(std::function<void(const SessionNotices::Notice&)> sink)
    {
        m_noticeSink = std::move(sink);
    }
    // Shows the held notices whose minute is over; the notice timer calls it.
    void DeliverDueNotices();

protected:
    virtual void SetOnline(bool online);
    // A new version was announced at login.
    virtual void OfferUpdate(const UpdateInfo&) {}
    // After every report of the engine, on the loop thread.
    virtual void SessionChanged() {}
    bool EngineOnline() const;

    DynamicDns& m_engine;
    ClientSettings& m_settings;
    Executor& m_executor;

private:
    class Observer : public SessionObserver
    {
    public:
        explicit Observer(ControlCore& window) : m_window(window) {}
        void OnLoginFailed(const std::string& message) override;
        void OnLoginSucceeded(const LoginReply& reply) override;
        void OnSessionReset() override;
        void OnLoginStarted(int) override;

    private:
        ControlCore& m_window;
    };

    void LoginSucceeded(const UpdateInfo& update, const std::string& server1,
                        const std::string& server2, const std::string& egress);
    void Deliver(const std::vector<SessionNotices::Notice>& notices);
    void StartNetworkWatch();
    void StopNetworkWatch();
    // Runs the work on the loop thread, unless this object is gone by then.
    void PostToSelf(std::function<void()> work);

    std::function<void()> m_loginWithStoredSettings;
    std::function<bool()> m_networkAlive;
    std::function<void()> m_onExit;
    // Posted work holds a weak share and does nothing once this object has gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // The network-check timer's id, 0 when none runs.
    int m_networkTimer = 0;
    // With the real network state the kernel's reports drive the watch instead of the
    // timer: the executor's watch of the report socket, 0 when none runs.
    bool m_kernelReports = false;
    RouteWatch m_routeWatch;
    int m_networkReports = 0;
    SessionNotices m_notices;
    std::function<void(const SessionNotices::Notice&)> m_noticeSink;
    // The timer that collects held notices, 0 when none runs.
    int m_noticeTimer = 0;
    Observer m_observer{*this};
    bool m_bOnlineIcon = false;
    bool m_bRegistered = false;
    bool m_bNetworkKnown = false;
    bool m_bLastNetworkAlive = false;
};
