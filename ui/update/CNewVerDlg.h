#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <functional>

class QLabel;
class QPushButton;
class QUrl;

// The notice of a new version that the user may download: its number and its address,
// which opens in the browser. It sits beside the tray without a modal loop, closes itself
// after a minute and deletes itself when closed.
class CNewVerDlg : public QDialog
{
    Q_OBJECT

public:
    using UrlOpener = std::function<bool(const QUrl& url)>;

    static constexpr int kCloseDelayMs = 60000;

    explicit CNewVerDlg(QWidget* parent = nullptr);
    ~CNewVerDlg() override;

    void SetDownloadUrl(const QString& url);
    void SetVersion(const QString& version);

    // Whether a notice is there now; one is enough.
    static bool IsOpen();
    // Replaces how the address is opened; an empty opener restores
    // QDesktopServices::openUrl.
    static void SetUrlOpener(UrlOpener opener);

    const QTimer& CloseTimer() const { return m_closeTimer; }

public Q_SLOTS:
    // The close timer's handler.
    void OnCloseTimer();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void CreateControls();
    void OnDownload();

    QString m_strUrl;
    QString m_strVersion;
    QLabel* m_staticVersion = nullptr;
    QPushButton* m_btnUrl = nullptr;
    QTimer m_closeTimer;
};
