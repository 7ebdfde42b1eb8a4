#pragma once

#include "ddns/SessionObserver.h"
#include "ddns/UpdateInfo.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

class ClientSettings;
class DynamicDns;
class QMenu;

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

// The client's hidden hub "DDNS_TRAY": the tray icon and its menus, the commands behind
// them, the lock, the network watch, and the engine observer that turns session events
// into icon changes, the main panel and the update notice. It is never shown, so it is a
// plain object: in service mode it runs without any GUI.
class ControlWindow : public QObject
{
    Q_OBJECT

public:
    static constexpr int kNetworkCheckMs = 2000;

    ControlWindow(DynamicDns& engine, ClientSettings& settings,
                  std::function<void()> loginWithStoredSettings,
                  std::function<bool()> networkAlive = {});
    ~ControlWindow() override;

    // Registers with the engine and puts the offline icon in the tray (when there is one).
    bool Create();
    // Takes the icon out of the tray and leaves the engine; harmless when run twice.
    void Destroy();

    // Opens the main panel from this window's own event handling.
    void PostOpenMainPanel();

    // The menu the tray shows now: the lock menu while locked, else the full menu adjusted
    // to the session.
    std::unique_ptr<QMenu> BuildTrayMenu();
    void OnCommand(int id);
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);

    bool IsLocked() const { return m_bLocked; }
    bool IsOnline() const { return m_bOnlineIcon; }
    bool NetworkWatchRunning() const { return m_networkTimer.isActive(); }
    QSystemTrayIcon* TrayIcon() const { return m_tray.get(); }
    // One tick of the network watch.
    void CheckNetwork();

    // Whether no login has succeeded yet in this run.
    static bool& FirstLogin();

    // Dialogs that other pieces provide; a command whose dialog is missing does nothing.
    struct Dialogs
    {
        std::function<void()> login;
        std::function<void()> mainPanel;
        std::function<void()> ipMonitor;
        std::function<void()> routeTrace;
        std::function<void()> ping;
        std::function<void()> installService;
        std::function<void()> removeService;
        std::function<void(const UpdateInfo&)> updateNotice;
    };
    Dialogs& ExtraDialogs() { return m_dialogs; }

private:
    class Observer : public SessionObserver
    {
    public:
        explicit Observer(ControlWindow& window) : m_window(window) {}
        void OnLoginFailed(const std::string&) override {}
        void OnLoginSucceeded(const LoginReply& reply) override;
        void OnSessionReset() override;
        void OnLoginStarted(int) override {}

    private:
        ControlWindow& m_window;
    };

    void LoginSucceeded(const UpdateInfo& update, const std::string& server1,
                        const std::string& server2);
    void SetOnline(bool online);
    void StartNetworkWatch();
    void OpenLoginDialog();
    void Unlock();
    bool EngineOnline() const;

    DynamicDns& m_engine;
    ClientSettings& m_settings;
    std::function<void()> m_loginWithStoredSettings;
    std::function<bool()> m_networkAlive;
    Observer m_observer{*this};
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QTimer m_networkTimer;
    bool m_bLocked = false;
    bool m_bOnlineIcon = false;
    bool m_bRegistered = false;
    bool m_bNetworkKnown = false;
    bool m_bLastNetworkAlive = false;
    Dialogs m_dialogs;
};
