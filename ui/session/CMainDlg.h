#pragma once

#include "ddns/SessionObserver.h"
#include "ddns/SessionStatus.h"
#include "ui/kit/CCommonDlg.h"

#include <QString>
#include <functional>

class CDomainListWnd;
class ClientSettings;
class DynamicDns;
class QLabel;
class QTimer;

// The main panel: the account, its egress address and session state, and the account's
// domains with their permissions. It follows the session as the engine reports it.
class CMainDlg : public CCommonDlg
{
    Q_OBJECT

public:
    static constexpr int kWarningDelayMs = 500;

    CMainDlg(DynamicDns& engine, ClientSettings& settings,
             std::function<void()> loginWithStoredSettings, QWidget* parent = nullptr);
    ~CMainDlg() override;

    int GetTemplateId() const override { return DialogId::Main; }

    CDomainListWnd* ListView() const { return m_pListView; }
    const SessionStatus& Status() const { return m_status; }
    QString StateText() const { return m_strState; }

public Q_SLOTS:
    // Reads the session from the engine and shows it.
    void RefreshDisplay();
    // Logs in again with the stored settings (the engine ends the running session itself).
    void OnRefresh();
    // Reminds a user who allows no domain here, once per opening.
    void OnWarningTimer();

private:
    class Observer : public SessionObserver
    {
    public:
        explicit Observer(CMainDlg& dialog) : m_dialog(dialog) {}
        void OnLoginFailed(const std::string&) override { PostSessionChanged(); }
        void OnLoginSucceeded(const LoginReply&) override { PostSessionChanged(); }
        void OnSessionReset() override { PostSessionChanged(); }
        void OnLoginStarted(int) override { PostSessionChanged(); }

    private:
        void PostSessionChanged();
        CMainDlg& m_dialog;
    };

    void CreateControls();
    void UpdateLabels();

    DynamicDns& m_engine;
    ClientSettings& m_settings;
    std::function<void()> m_loginWithStoredSettings;
    QString m_strAccount;
    QString m_strState;
    QString m_strEgress;
    SessionStatus m_status;
    CDomainListWnd* m_pListView = nullptr;
    QLabel* m_pAccount = nullptr;
    QLabel* m_pEgress = nullptr;
    QLabel* m_pState = nullptr;
    QTimer* m_pWarningTimer = nullptr;
    bool m_bWarned = false;
    Observer m_observer{*this};
};
