#pragma once

#include "ddns/UpdateInfo.h"

#include <QDialog>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class QLabel;
class QProgressBar;
class QUrl;

// The upgrade window: downloads the installer of a new version into the program directory,
// shows how far it got, and opens the file when it is complete. It runs beside the client
// without a modal loop and deletes itself when closed.
class CUpgradeDlg : public QDialog
{
    Q_OBJECT

public:
    using FileOpener = std::function<bool(const QUrl& url)>;

    static constexpr int kCloseDelayMs = 60000;

    explicit CUpgradeDlg(QWidget* parent = nullptr);
    ~CUpgradeDlg() override;

    void SetUpdateInfo(const QString& url, const QString& version);
    // Starts the worker; false when an upgrade window is downloading already.
    bool StartDownload();
    // The program directory and the address's last part; empty when that part names no
    // file ("", "." or ".."), a hidden one, or one of the client's own.
    QString GetDownloadPath() const;

    // What a login reply's offer leads to: a forced update downloads at once, any other is
    // announced. An offer while a window of its kind is still there is dropped.
    static void OfferUpdate(const UpdateInfo& info);
    // Whether an upgrade window has started downloading and is still there.
    static bool IsRunning();

    // Replaces how the downloaded file is opened; an empty opener restores
    // QDesktopServices::openUrl.
    static void SetFileOpener(FileOpener opener);
    // Where files are saved; empty restores the download folder of FileLocations.
    static void SetProgramDirectory(const QString& directory);
    // How long a transfer may go without data before it counts as failed.
    static void SetStallSeconds(long seconds);
    // The longest body taken.
    static void SetMaxBytes(std::int64_t bytes);

    const QTimer& CloseTimer() const { return m_closeTimer; }

Q_SIGNALS:
    // Each report of the worker, after the window has shown it.
    void downloadEvent(int code, qint64 value);

public Q_SLOTS:
    // The close timer's handler.
    void OnCloseTimer();
    // Esc asks before it stops the download, as the stop button does.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void OnDownloadEvent(int code, qint64 value);
    void ShowStatus(const QString& text);
    void ShowFailure(const QString& text);
    void OpenDownloadedFile();
    bool ConfirmStop();
    void StopWorker();
    void CloseWindow();

    QProgressBar* m_progress = nullptr;
    QLabel* m_staticVersion = nullptr;
    QLabel* m_staticStatus = nullptr;
    QString m_strStatus;
    QString m_strUrl;
    QString m_strVersion;
    QString m_strPath;

    std::unique_ptr<std::thread> m_pDownloadThread;
    std::atomic<bool> m_bStop{false};
    qint64 m_nTotalLength = 0;
    qint64 m_nDownloaded = 0;

    QTimer m_closeTimer;
    bool m_bClosing = false;
    bool m_bAsking = false;
};
