/*
 * Shows the last kTailBytes of the log file in a read-only, unwrapped view and reloads it every
 * kReloadMs. Each load reads the tail, cuts it to whole lines through WholeLines, and replaces the
 * view's text only when it differs from what was last shown, then scrolls to the end. A missing or
 * unreadable file, a failed seek or a tail with no line break leaves the view as it is.
 */
#include "ui/session/CLogDlg.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

CLogDlg::CLogDlg(QString logPath, QWidget* parent)
    : CCommonDlg(parent), m_strLogPath(std::move(logPath))
{
    InitCommonDialog();
    setWindowTitle(tr("日志"));

    m_pView = new QPlainTextEdit(this);
    m_pView->setObjectName(QStringLiteral("1000"));
    m_pView->setReadOnly(true);
    m_pView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_pView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_pView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(m_pView);
    resize(640, 560);

    // Loads once straight away, so the view is filled before the timer's first tick.
    LoadLog();
    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(kReloadMs);
    connect(m_pTimer, &QTimer::timeout, this, &CLogDlg::LoadLog);
    m_pTimer->start();
}

std::optional<QByteArray> CLogDlg::WholeLines(const QByteArray& tail, bool truncated)
{
    // Backwards to the last line break; the first byte does not count as one.
    qsizetype end = 0;
    // The loop stops at index 1. For "ab\ncd" it finds the break at 2, so end is 3 and the partial
    // "cd" is dropped.
    for (qsizetype i = tail.size() - 1; i > 0; --i) {
        if (IsLineBreak(tail[i])) {
            end = i + 1;
            break;
        }
    }
    if (end == 0)
        return std::nullopt;

    qsizetype begin = 0;
    if (truncated) {
        // A truncated tail drops everything up to its first break, and a CRLF pair counts as one
        // break. For "xy\r\nab\n" begin becomes 4, giving "ab\n".
        for (qsizetype i = 0; i < end; ++i) {
            if (IsLineBreak(tail[i])) {
                begin = i + 1;
                if (tail[i] == '\r' && begin < end && tail[begin] == '\n')
                    ++begin;
                break;
            }
        }
    }
    return tail.mid(begin, end - begin);
}

void CLogDlg::LoadLog()
{
    QFile file(m_strLogPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    const bool truncated = size > kTailBytes;
    // Starts at the last kTailBytes. A 30000-byte file is read from offset 9520.
    if (truncated && !file.seek(size - kTailBytes))
        return;
    const QByteArray tail = file.read(kTailBytes);
    if (tail.isEmpty())
        return;
    const std::optional<QByteArray> lines = WholeLines(tail, truncated);
    if (!lines)
        return;

    const QString text = QString::fromUtf8(*lines);
    // Leaves the view untouched, including any selection and scroll position, while the log's tail
    // is unchanged.
    if (text == m_strShown)
        return;
    m_strShown = text;
    m_pView->setPlainText(text);
    m_pView->moveCursor(QTextCursor::End);
    m_pView->ensureCursorVisible();
    m_pView->verticalScrollBar()->setValue(m_pView->verticalScrollBar()->maximum());
}
