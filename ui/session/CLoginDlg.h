#pragma once

#include "config/ProductInfo.h"
#include "ddns/LoginReply.h"
#include "ui/kit/CCommonDlg.h"

#include <QPixmap>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class ClientSettings;
class DynamicDns;
class SessionBridge;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QUrl;

// The login dialog: the account, the password and the two login options. It logs in
// through the engine, waits for the verdict, and stores the account once the server has
// accepted it; the session then runs on without the dialog.
class CLoginDlg : public CCommonDlg
{
    Q_OBJECT

public:
    using UrlOpener = std::function<bool(const QUrl& url)>;

    static constexpr int kVerdictMs = 30000;
    static constexpr int kMaxFieldLength = 64;
    static constexpr int kBannerWidth = 346;
    static constexpr int kBannerHeight = 86;

    // webBaseUrl is where the banner and the web pages lie; bannerPath is where the
    // downloaded banner is kept (empty: "login.bmp" in the program directory). The engine's
    // reports come through the bridge, which must outlive the dialog.
    CLoginDlg(SessionBridge& bridge, ClientSettings& settings, std::function<void()> openMainPanel,
              QWidget* parent = nullptr,
              const QString& webBaseUrl = QString::fromLatin1(ProductInfo::kWebBaseUrl),
              const QString& bannerPath = QString());
    ~CLoginDlg() override;

    int GetTemplateId() const override { return DialogId::Login; }

    // The banner drawn in code, shown until a downloaded one replaces it.
    static QPixmap BuiltInBanner();
    // Replaces how web pages are opened (tests need no browser); an empty opener restores
    // QDesktopServices::openUrl.
    static void SetUrlOpener(UrlOpener opener);

    bool IsLoggingIn() const { return m_bLoggingIn; }
    const QTimer& VerdictTimer() const { return m_verdictTimer; }
    // Whether the banner worker has finished, with or without a picture.
    bool BannerWorkerDone() const { return m_bBannerDone.load(); }

public Q_SLOTS:
    // The verdict timer's handler: the server has not answered in time.
    void OnVerdictTimeout();
    void reject() override;

protected:
    void OnInitDialog();
    void OnOK();
    void OnAutoLoginClicked();
    void OnRegister();
    void OnFindPassword();
    void OnServerSettings();

private:
    void CreateControls();
    void ReadControls();
    void ShowControls();
    void StartLogin();
    void StopLogin();
    bool IsCurrentLogin(quint64 report) const;
    void LoginFailed(const QString& reason, quint64 report);
    void LoginSucceeded(const LoginReply& reply, quint64 report);
    void OpenWebPage(const QString& page);
    void StartBannerDownload();
    void OnBannerReady();

    SessionBridge& m_bridge;
    DynamicDns& m_engine;
    ClientSettings& m_settings;
    std::function<void()> m_openMainPanel;
    const QString m_strWebBase;
    const QString m_strBannerPath;

    QString m_strUser;
    QString m_strPassword;
    bool m_bLoggingIn = false;
    QString m_strFailReason;
    LoginReply m_loginReply;
    bool m_bAutoLogin = false;
    bool m_bSavePassword = false;
    QPixmap m_hBanner;

    // The bridge's report count when the current login started: reports up to it belong
    // to an earlier login and are ignored.
    quint64 m_nLoginStartReport = 0;
    QTimer m_verdictTimer;

    std::atomic<bool> m_bBannerAbort{false};
    std::atomic<bool> m_bBannerDone{false};
    std::thread m_hBannerThread;

    QLabel* m_picBanner = nullptr;
    QLineEdit* m_editUser = nullptr;
    QLineEdit* m_editPassword = nullptr;
    QCheckBox* m_chkSavePassword = nullptr;
    QCheckBox* m_chkAutoLogin = nullptr;
    QPushButton* m_btnLogin = nullptr;
};
