/*
 * Shows the new-version notice: a version label and a flat button showing the download address.
 * The notice closes itself after kCloseDelayMs through a single-shot timer and deletes itself when
 * closed. A count of live instances answers IsOpen. An opener set through SetUrlOpener is shared
 * by all notices and, when set, opens the address in place of QDesktopServices.
 */
#include "ui/update/CNewVerDlg.h"

#include "ui/kit/AppIcons.h"
#include "ui/kit/SkinEngine.h"
#include "ui/kit/WindowPlacement.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Function-local statics, built on first use and shared by every notice.
CNewVerDlg::UrlOpener& CurrentOpener()
{
    static CNewVerDlg::UrlOpener opener;
    return opener;
}

int& OpenNotices()
{
    static int count = 0;
    return count;
}

} // namespace

CNewVerDlg::CNewVerDlg(QWidget* parent) : QDialog(parent)
{
    // The count goes up here and down in the destructor; with WA_DeleteOnClose, closing destroys
    // the notice, so IsOpen turns false once every notice is closed.
    ++OpenNotices();
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(AppIcons::Application());
    CreateControls();
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(kCloseDelayMs);
    connect(&m_closeTimer, &QTimer::timeout, this, &CNewVerDlg::OnCloseTimer);
    m_closeTimer.start();
}

CNewVerDlg::~CNewVerDlg()
{
    --OpenNotices();
}

void CNewVerDlg::CreateControls()
{
    setWindowTitle(tr("有新版本了"));

    m_staticVersion = new QLabel(tr("新版本号"), this);
    m_staticVersion->setObjectName(QStringLiteral("1011"));
    // The version and the address come from the server.
    m_staticVersion->setTextFormat(Qt::PlainText);
    m_btnUrl = new QPushButton(tr("下载"), this);
    m_btnUrl->setObjectName(QStringLiteral("1018"));
    m_btnUrl->setAutoDefault(false);
    m_btnUrl->setFlat(true);
    m_btnUrl->setCursor(Qt::PointingHandCursor);
    // The address reads as a link: from the left, like the text around it.
    m_btnUrl->setStyleSheet(QStringLiteral("text-align: left;"));
    SkinEngine::Instance().SkinControl(m_btnUrl, QStringLiteral("ButtonUrl"),
                                       QStringLiteral("DialogLogin"));

    auto* fields = new QGridLayout;
    fields->setHorizontalSpacing(6);
    fields->addWidget(new QLabel(tr("版本号:"), this), 0, 0);
    fields->addWidget(m_staticVersion, 0, 1);
    fields->addWidget(new QLabel(tr("下载地址:"), this), 1, 0);
    fields->addWidget(m_btnUrl, 1, 1);
    fields->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new QLabel(tr("Varnek动态域名客户端有新版本可以下载了！"), this));
    layout->addLayout(fields);
    layout->addWidget(new QLabel(tr("本窗口一分钟后自动关闭"), this));

    connect(m_btnUrl, &QPushButton::clicked, this, &CNewVerDlg::OnDownload);
}

void CNewVerDlg::SetDownloadUrl(const QString& url)
{
    m_strUrl = url;
    // An "&" would mark a shortcut instead of showing.
    m_btnUrl->setText(QString(m_strUrl).replace(QLatin1Char('&'), QStringLiteral("&&")));
}

void CNewVerDlg::SetVersion(const QString& version)
{
    m_strVersion = version;
    m_staticVersion->setText(m_strVersion);
}

bool CNewVerDlg::IsOpen()
{
    return OpenNotices() > 0;
}

void CNewVerDlg::SetUrlOpener(UrlOpener opener)
{
    CurrentOpener() = std::move(opener);
}

void CNewVerDlg::OnCloseTimer()
{
    close();
}

void CNewVerDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The notice is placed in the work-area corner on every show, after the base class has handled
    // the event.
    MoveToWorkAreaCorner(this);
}

void CNewVerDlg::OnDownload()
{
    // fromUserInput reads a text without a scheme as a web address.
    const QUrl url = QUrl::fromUserInput(m_strUrl);
    if (CurrentOpener())
        CurrentOpener()(url);
    else
        QDesktopServices::openUrl(url);
    // Closes once the address has been handed off, which also deletes the notice.
    close();
}
