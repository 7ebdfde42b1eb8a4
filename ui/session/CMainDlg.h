#pragma once

#include "ddns/SessionStatus.h"
#include "ui/kit/CCommonDlg.h"

#include <QString>
#include <functional>

class CDomainListWnd;
class ClientSettings;
class DynamicDns;
class SessionBridge;
class QLabel;
class QTimer;

// The main panel: the account, its egress address and session state, and the account's
// domains with their permissions. It follows the session as the engine reports it.
class CMainDlg : public CCommonDlg
{
    Q_OBJECT

public:
    static constexpr int kWarningDelayMs = 500;

    // The engine's reports come through the bridge, which must outlive the panel.
    CMainDlg(SessionBridge& bridge, ClientSettings& settings,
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
};
