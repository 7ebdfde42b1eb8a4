/*
 * Runs one upgrade download and shows its progress. StartDownload claims the single running slot
 * and starts a worker thread in UpdateDownload::Run. Each report from the worker is queued back to
 * the window's thread, where OnDownloadEvent updates the bar and the status line. On completion it
 * opens the file and closes; on failure it starts the close timer. File-scope statics hold the
 * opener, directory override, stall limit, byte cap and running dialog, all shared by every
 * window. Every close goes through closeEvent, which asks the user unless CloseWindow has set
 * m_bClosing, and StopWorker raises the stop flag and joins the thread.
 */
#include "ui/update/CUpgradeDlg.h"

#include "config/FileLocations.h"
#include "net/HttpDownload.h"
#include "net/UpdateDownload.h"
#include "ui/kit/AppIcons.h"
#include "ui/kit/MessageBox.h"
#include "ui/kit/WindowPlacement.h"
#include "ui/update/CNewVerDlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Function-local statics are built on first use and shared by all windows; the setters below
// change them for every later download.
CUpgradeDlg::FileOpener& CurrentOpener()
{
    static CUpgradeDlg::FileOpener opener;
    return opener;
}

QString& DirectoryOverride()
{
    static QString directory;
    return directory;
}

long& StallSeconds()
{
    static long seconds = UpdateDownload::kDefaultStallSeconds;
    return seconds;
}

std::int64_t& MaxBytes()
{
    static std::int64_t bytes = UpdateDownload::kDefaultMaxBytes;
    return bytes;
}

// Two windows writing the same file would spoil it: one download at a time.
CUpgradeDlg*& RunningDialog()
{
    // StartDownload sets this and only the owning dialog's destructor clears it, so IsRunning
    // stays true until that window is deleted.
    static CUpgradeDlg* running = nullptr;
    return running;
}

QString DownloadDirectory()
{
    // The override wins; otherwise the FileLocations folder is decoded with the platform's
    // file-name encoding.
    if (!DirectoryOverride().isEmpty())
        return DirectoryOverride();
    return QFile::decodeName(QByteArray::fromStdString(FileLocations::Current().downloadDirectory));
}

} // namespace

CUpgradeDlg::CUpgradeDlg(QWidget* parent) : QDialog(parent)
{
    // The window deletes itself once closed, and its destructor joins the worker.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(AppIcons::Application());
    CreateControls();
    // Single-shot: ShowFailure starts it, and one timeout closes the window once.
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(kCloseDelayMs);
    connect(&m_closeTimer, &QTimer::timeout, this, &CUpgradeDlg::OnCloseTimer);
    // A window still open when the client ends must not leave its worker running.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { StopWorker(); });
}

CUpgradeDlg::~CUpgradeDlg()
{
    // Joined before any member goes, because the worker's lambda holds this.
    StopWorker();
    if (RunningDialog() == this)
        RunningDialog() = nullptr;
}

void CUpgradeDlg::CreateControls()
{
    setWindowTitle(tr("系统升级"));

    m_staticVersion = new QLabel(tr("版本号"), this);
    m_staticVersion->setObjectName(QStringLiteral("1011"));
    // The version comes from the server.
    m_staticVersion->setTextFormat(Qt::PlainText);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("1025"));
    // A 0..0 range shows Qt's busy indicator until DOWNLOAD_STARTED gives a real range.
    m_progress->setRange(0, 0);
    m_progress->setMinimumWidth(320);
    m_staticStatus = new QLabel(this);
    m_staticStatus->setObjectName(QStringLiteral("1009"));
    // The line changes with every chunk; a window that grew with it would leave its corner.
    const QString widest =
        tr("开始下载文件,总长度:%1字节,已下载:%1字节").arg(Q_INT64_C(9999999999));
    // With ten-digit numbers in both slots, this text sets the label's minimum size and is then
    // cleared; the Ignored horizontal policy keeps any later, longer text from changing it.
    m_staticStatus->setText(widest);
    m_staticStatus->setMinimumSize(m_staticStatus->sizeHint());
    m_staticStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_staticStatus->clear();
    auto* stop = new QPushButton(tr("停止升级"), this);
    stop->setObjectName(QStringLiteral("2"));
    // Enter in the window does not press stop.
    stop->setAutoDefault(false);

    auto* title = new QHBoxLayout;
    title->setSpacing(0);
    title->addWidget(new QLabel(tr("Varnek动态域名客户端升级，版本："), this));
    title->addWidget(m_staticVersion);
    title->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(stop);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);
    // The window is fixed to its layout's size hint.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addLayout(title);
    layout->addWidget(m_progress);
    layout->addWidget(m_staticStatus);
    layout->addLayout(buttons);

    // Stop goes through close() so closeEvent can ask first.
    connect(stop, &QPushButton::clicked, this, &QWidget::close);
}

void CUpgradeDlg::SetUpdateInfo(const QString& url, const QString& version)
{
    m_strUrl = url;
    m_strVersion = version;
    m_staticVersion->setText(m_strVersion);
}

bool CUpgradeDlg::StartDownload()
{
    // Refuses a second start on this window, or any start while another window holds the slot; the
    // slot is claimed before the thread exists.
    if (m_pDownloadThread || (RunningDialog() && RunningDialog() != this))
        return false;
    RunningDialog() = this;
    HttpDownload::GlobalInit();
    m_strPath = GetDownloadPath();
    // These values are copied into the lambda, so the worker never reads the QStrings or the
    // statics that the GUI thread may change.
    const std::string url = m_strUrl.toStdString();
    const std::string path = QFile::encodeName(m_strPath).toStdString();
    const long stallSeconds = StallSeconds();
    const std::int64_t maxBytes = MaxBytes();
    m_pDownloadThread = std::make_unique<std::thread>([this, url, path, stallSeconds, maxBytes] {
        // The window joins this thread before it goes, so it is still there to post to;
        // a post it has not handled by then is dropped with it.
        UpdateDownload::Run(
            url, path, m_bStop,
            [this](int code, std::int64_t value) {
                // Queued onto the dialog's thread, so OnDownloadEvent always runs there and never
                // on the worker.
                QMetaObject::invokeMethod(
                    this, [this, code, value] { OnDownloadEvent(code, value); },
                    Qt::QueuedConnection);
            },
            stallSeconds, maxBytes);
    });
    return true;
}

QString CUpgradeDlg::GetDownloadPath() const
{
    const QString name =
        QString::fromStdString(UpdateDownload::FileNameFor(m_strUrl.toStdString()));
    // An empty name gives an empty path, not the bare directory.
    if (name.isEmpty())
        return {};
    // No separator is inserted, so the directory must end with one.
    return DownloadDirectory() + name;
}

void CUpgradeDlg::OfferUpdate(const UpdateInfo& info)
{
    const QString url = QString::fromStdString(info.downloadUrl);
    const QString version = QString::fromStdString(info.version);
    // A forced offer gets a new window that starts downloading at once; it is dropped while any
    // upgrade window holds the running slot.
    if (info.forceUpdate) {
        if (IsRunning())
            return;
        auto* dialog = new CUpgradeDlg;
        dialog->SetUpdateInfo(url, version);
        dialog->show();
        dialog->StartDownload();
        return;
    }
    if (CNewVerDlg::IsOpen())
        return;
    // No parent is given, so the notice is a top-level window that deletes itself when closed.
    auto* notice = new CNewVerDlg;
    notice->SetDownloadUrl(url);
    notice->SetVersion(version);
    notice->show();
}

bool CUpgradeDlg::IsRunning()
{
    return RunningDialog() != nullptr;
}

void CUpgradeDlg::SetFileOpener(FileOpener opener)
{
    CurrentOpener() = std::move(opener);
}

void CUpgradeDlg::SetProgramDirectory(const QString& directory)
{
    DirectoryOverride() = directory;
    // The trailing slash lets GetDownloadPath append the name directly, e.g. "C:/app" becomes
    // "C:/app/".
    if (!directory.isEmpty() && !directory.endsWith(QLatin1Char('/')))
        DirectoryOverride() += QLatin1Char('/');
}

void CUpgradeDlg::SetStallSeconds(long seconds)
{
    StallSeconds() = seconds;
}

void CUpgradeDlg::SetMaxBytes(std::int64_t bytes)
{
    MaxBytes() = bytes;
}

void CUpgradeDlg::OnDownloadEvent(int code, qint64 value)
{
    switch (code) {
    case UpdateDownload::DOWNLOAD_FAILED:
        ShowFailure(tr("下载文件失败，本窗口60秒后自动关闭"));
        break;
    case UpdateDownload::DOWNLOAD_STARTED:
        m_nTotalLength = value;
        m_nDownloaded = 0;
        // The bar counts KiB so that large files fit an int, e.g. 10485760 bytes gives 0..10240; a
        // total under 1024 bytes gives 0..0, the busy indicator again.
        m_progress->setRange(0, static_cast<int>(m_nTotalLength / 1024));
        m_progress->setValue(0);
        ShowStatus(
            tr("开始下载文件,总长度:%1字节,已下载:%2字节").arg(m_nTotalLength).arg(m_nDownloaded));
        break;
    case UpdateDownload::SAVE_FAILED:
        ShowFailure(tr("保存下载的文件失败，本窗口60秒后自动关闭"));
        break;
    case UpdateDownload::DOWNLOAD_PROGRESS:
        // value is the size of one chunk, added to the total that DOWNLOAD_STARTED reset to zero.
        m_nDownloaded += value;
        ShowStatus(
            tr("开始下载文件,总长度:%1字节,已下载:%2字节").arg(m_nTotalLength).arg(m_nDownloaded));
        m_progress->setValue(static_cast<int>(m_nDownloaded / 1024));
        break;
    case UpdateDownload::DOWNLOAD_DONE:
        OpenDownloadedFile();
        // CloseWindow sets m_bClosing, so the finished window closes without the question.
        CloseWindow();
        break;
    default:
        // Unknown codes return here and emit no signal.
        return;
    }
    Q_EMIT downloadEvent(code, value);
}

void CUpgradeDlg::ShowStatus(const QString& text)
{
    m_strStatus = text;
    m_staticStatus->setText(m_strStatus);
}

void CUpgradeDlg::ShowFailure(const QString& text)
{
    ShowStatus(text);
    // The window closes itself sixty seconds after the last failure shown, through OnCloseTimer
    // and CloseWindow, without asking.
    m_closeTimer.start(kCloseDelayMs);
}

void CUpgradeDlg::OpenDownloadedFile()
{
    const QUrl url = QUrl::fromLocalFile(m_strPath);
    // An empty std::function tests false, which selects the desktop default.
    if (CurrentOpener())
        CurrentOpener()(url);
    else
        QDesktopServices::openUrl(url);
}

void CUpgradeDlg::OnCloseTimer()
{
    CloseWindow();
}

void CUpgradeDlg::reject()
{
    // Routing Esc through close() makes it pass closeEvent, which asks, stops the worker and lets
    // the window delete itself.
    close();
}

void CUpgradeDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    MoveToWorkAreaCorner(this);
}

void CUpgradeDlg::closeEvent(QCloseEvent* event)
{
    // The question is open already; its answer decides.
    if (m_bAsking || (!m_bClosing && !ConfirmStop())) {
        event->ignore();
        return;
    }
    m_bClosing = true;
    m_closeTimer.stop();
    // May block the GUI thread until the worker notices m_bStop and returns.
    StopWorker();
    event->accept();
}

bool CUpgradeDlg::ConfirmStop()
{
    // Reports queued by the worker can be handled while the question is open. A DONE report then
    // reaches CloseWindow, which only sets m_bClosing.
    m_bAsking = true;
    const QMessageBox::StandardButton answer =
        MessageBox::Show(this, tr("提示"), tr("确认要终止升级吗?"),
                         QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Question);
    m_bAsking = false;
    // The download may have ended while the question was open; the window goes then anyway.
    return answer != QMessageBox::Cancel || m_bClosing;
}

void CUpgradeDlg::StopWorker()
{
    // The flag is set before the join so the worker can end. After a join the thread is no longer
    // joinable, so a second call, such as the destructor's after closeEvent, does nothing.
    m_bStop = true;
    if (m_pDownloadThread && m_pDownloadThread->joinable())
        m_pDownloadThread->join();
}

void CUpgradeDlg::CloseWindow()
{
    // Set before close() so closeEvent does not ask. If a question is open, ConfirmStop sees the
    // flag afterwards and lets the waiting close go through.
    m_bClosing = true;
    m_closeTimer.stop();
    // While the question is open, closing waits for its answer.
    if (!m_bAsking)
        close();
}
