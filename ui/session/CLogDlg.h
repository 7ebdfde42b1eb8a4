#pragma once

#include "config/Logger.h"
#include "ui/kit/CCommonDlg.h"

#include <QByteArray>
#include <QString>
#include <optional>

class QPlainTextEdit;
class QTimer;

// Shows the tail of the client's log and follows it while the dialog is open.
class CLogDlg : public CCommonDlg
{
    Q_OBJECT

public:
    // How much of the end of the log is shown.
    static constexpr qint64 kTailBytes = 20480;
    static constexpr int kReloadMs = 5000;

    explicit CLogDlg(QString logPath = QString::fromStdString(Logger::LogPath()),
                     QWidget* parent = nullptr);

    int GetTemplateId() const override { return DialogId::Log; }

    // The whole lines of tail; the first line is dropped as well when tail is the end of a
    // longer file, since it may start mid-line. None when tail holds no line break.
    static std::optional<QByteArray> WholeLines(const QByteArray& tail, bool truncated);

public Q_SLOTS:
    void LoadLog();

private:
    QString m_strLogPath;
    // The text last put into the view, so that an unchanged log leaves the view alone.
    QString m_strShown;
    QPlainTextEdit* m_pView = nullptr;
    QTimer* m_pTimer = nullptr;
};
