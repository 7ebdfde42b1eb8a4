#pragma once

#include "ddns/SessionObserver.h"
#include "ddns/UpdateInfo.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

class ClientSettings;
class DynamicDns;

// Tray menu command ids.
namespace Command {
inline constexpr int LogIn = 32772;
inline constexpr int OpenMainPanel = 32786;
inline constexpr int LogOut = 32815;
inline constexpr int InstallService = 32773;
inline constexpr int RemoveService = 32774;
inline constexpr int AutoLogin = 32781;
inline constexpr int ShowMainAfterLogin = 32777;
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
// need no window. ControlWindow adds the tray, its menus and the dialogs.
class ControlCore : public QObject
{
    Q_OBJECT

public:
    static constexpr int kNetworkCheckMs = 2000;

    ControlCore(DynamicDns& engine, ClientSettings& settings,
                std::function<void()> loginWithStoredSettings,
                std::function<bool()> networkAlive = {});
    ~ControlCore() override;

    // Registers with the engine.
    virtual bool Create();
    // Leaves the engine; harmless when run twice.
    virtual void Destroy();

    // Opens the main panel from this object's own event handling.
    void PostOpenMainPanel();
    // The commands that need no window; others do nothing here.
    virtual void OnCommand(int id);

    bool IsOnline() const { return m_bOnlineIcon; }
    bool NetworkWatchRunning() const { return m_networkTimer.isActive(); }
    // One tick of the network watch.
    void CheckNetwork();

    // Whether no login has succeeded yet in this run.
    static bool& FirstLogin();

Q_SIGNALS:
    // The Exit command: whoever runs the client ends it, the same way as on a signal.
    void exitRequested();

protected:
    virtual void SetOnline(bool online);
    // A new version was announced at login.
    virtual void OfferUpdate(const UpdateInfo&) {}
    bool EngineOnline() const;

    DynamicDns& m_engine;
    ClientSettings& m_settings;
    QTimer m_networkTimer;

private:
    class Observer : public SessionObserver
    {
    public:
        explicit Observer(ControlCore& window) : m_window(window) {}
        void OnLoginFailed(const std::string&) override {}
        void OnLoginSucceeded(const LoginReply& reply) override;
        void OnSessionReset() override;
        void OnLoginStarted(int) override {}

    private:
        ControlCore& m_window;
    };

    void LoginSucceeded(const UpdateInfo& update, const std::string& server1,
                        const std::string& server2);
    void StartNetworkWatch();

    std::function<void()> m_loginWithStoredSettings;
    std::function<bool()> m_networkAlive;
    Observer m_observer{*this};
    bool m_bOnlineIcon = false;
    bool m_bRegistered = false;
    bool m_bNetworkKnown = false;
    bool m_bLastNetworkAlive = false;
};
