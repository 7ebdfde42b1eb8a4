#pragma once

#include "app/ControlCore.h"
#include "ddns/SessionState.h"

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

class QMenu;

// The client's hidden hub "DDNS_TRAY" with a display: the tray icon and its menus, the
// commands behind them, the lock, and the dialogs that session events open. It is never
// shown, so it is a plain object; a QObject for the tray's signals.
class ControlWindow : public QObject, public ControlCore
{
    Q_OBJECT

public:
    ControlWindow(DynamicDns& engine, ClientSettings& settings, Executor& executor,
                  std::function<void()> loginWithStoredSettings,
                  std::function<bool()> networkAlive = {});
    ~ControlWindow() override;

    // Registers with the engine and puts the offline icon in the tray (when there is one).
    bool Create() override;
    // Takes the icon out of the tray and leaves the engine; harmless when run twice.
    void Destroy() override;

    // The menu the tray shows now: the lock menu while locked, else the full menu adjusted
    // to the session.
    std::unique_ptr<QMenu> BuildTrayMenu();
    void OnCommand(int id) override;
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);

    // Brings the desktop's autostart entry, when there is one, in step with automatic login.
    void SyncAutostart();

    bool IsLocked() const { return m_bLocked; }
    QSystemTrayIcon* TrayIcon() const { return m_tray.get(); }

    // The tray tip: the state and, online, the account and the egress address; at most
    // 64 characters, without the control characters a server might send.
    static QString TrayTip(SessionState state, const QString& account, const QString& egress);
    // The tip the icon has, or gets once a tray comes.
    const QString& CurrentTrayTip() const { return m_strTrayTip; }

    static constexpr int kTrayCheckMs = 1000;
    static constexpr int kNoTrayMs = 10000;
    // How long after Create the client waits for a tray before it opens a window instead.
    // Set before Create.
    void SetNoTrayTimeout(int ms) { m_nNoTrayMs = ms; }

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

protected:
    void SetOnline(bool online) override;
    void OfferUpdate(const UpdateInfo& update) override;
    void SessionChanged() override;

private:
    void OpenLoginDialog();
    void Unlock();
    void ToggleAutostart();
    // Puts the icon in the tray once there is one.
    void CheckTray();
    void NoTrayFound();
    void UpdateTrayTip();

    std::unique_ptr<QSystemTrayIcon> m_tray;
    QTimer m_trayCheck;
    QTimer m_noTray;
    int m_nNoTrayMs = kNoTrayMs;
    QString m_strTrayTip;
    bool m_bLocked = false;
    Dialogs m_dialogs;
};
