/*
 * Builds the fixed-size main panel: three captioned value labels, a domain list inside a group
 * box, a refresh button and two links, all at absolute positions. What it shows comes from one
 * SessionStatus, which RefreshDisplay fills from the engine and hands to the list by pointer. Each
 * of the four bridge signals connected here triggers that refresh. The refresh button and the
 * list's domainsChanged signal log in again through the callback and then refresh. A single-shot
 * timer shows a reminder once, half a second after the panel is built, when the settings store no
 * domains.
 */
#include "ui/session/CMainDlg.h"

#include "app/SessionBridge.h"
#include "config/ClientSettings.h"
#include "config/ProductInfo.h"
#include "ddns/DynamicDns.h"
#include "ui/kit/CHyperLink.h"
#include "ui/kit/MessageBox.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CDomainListWnd.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {

// Every geometry below is laid out for this fixed 536 by 318 size.
constexpr int kWidth = 536;
constexpr int kHeight = 318;
constexpr int kRowHeight = 22;

// A caption and the label after it that shows a value; returns the value label.
QLabel* CaptionedValue(const QString& caption, const char* id, int left, int top, int valueWidth,
                       QWidget* parent)
{
    auto* label = new QLabel(caption, parent);
    // The caption's width is its text width plus 6 px, and the value starts right after it. For
    // example, a 40 px caption at left 16 puts the value at x = 62.
    const int captionWidth = label->fontMetrics().horizontalAdvance(caption) + 6;
    label->setGeometry(left, top, captionWidth, kRowHeight);
    auto* value = new QLabel(parent);
    value->setObjectName(QString::fromLatin1(id));
    // The values come from the server.
    value->setTextFormat(Qt::PlainText);
    value->setGeometry(left + captionWidth, top, valueWidth, kRowHeight);
    return value;
}

CHyperLink* MakeLink(const QString& text, const char* id, const QString& target, QWidget* parent)
{
    auto* link = new CHyperLink(text, parent);
    link->setObjectName(QString::fromLatin1(id));
    link->SetLink(target, QColor(225, 0, 0), QColor(0, 0, 225), QColor(125, 125, 0), true);
    SkinEngine::Instance().SkinControl(link, QStringLiteral("ButtonUrl"),
                                       QStringLiteral("DialogLogin"));
    // adjustSize makes the geometry match the text; the second link is placed from the first one's
    // right edge.
    link->adjustSize();
    return link;
}

} // namespace

CMainDlg::CMainDlg(SessionBridge& bridge, ClientSettings& settings,
                   std::function<void()> loginWithStoredSettings, QWidget* parent)
    : CCommonDlg(parent), m_engine(bridge.Engine()), m_settings(settings),
      m_loginWithStoredSettings(std::move(loginWithStoredSettings))
{
    InitCommonDialog();
    CreateControls();
    // The first read happens before the signals are connected, so the panel starts filled.
    RefreshDisplay();
    // Any report may change what the engine publishes: read it again. Emitted on this
    // thread; Qt disconnects them when the panel goes.
    connect(&bridge, &SessionBridge::loginFailed, this, &CMainDlg::RefreshDisplay);
    connect(&bridge, &SessionBridge::loginSucceeded, this, &CMainDlg::RefreshDisplay);
    connect(&bridge, &SessionBridge::sessionReset, this, &CMainDlg::RefreshDisplay);
    connect(&bridge, &SessionBridge::loginStarted, this, &CMainDlg::RefreshDisplay);

    const int linkTop = 284;
    CHyperLink* mail = MakeLink(tr("客服邮箱: support@varnek.example"), "1038",
                                QStringLiteral("mailto:support@varnek.example"), this);
    mail->move(16, linkTop);
    CHyperLink* site =
        MakeLink(tr("Varnek公司网站"), "1018", QString::fromLatin1(ProductInfo::kWebBaseUrl), this);
    // The site link starts 24 px to the right of the mail link's right edge, on the same line.
    site->move(mail->geometry().right() + 24, linkTop);

    m_pWarningTimer = new QTimer(this);
    m_pWarningTimer->setSingleShot(true);
    m_pWarningTimer->setInterval(kWarningDelayMs);
    connect(m_pWarningTimer, &QTimer::timeout, this, &CMainDlg::OnWarningTimer);
    // Fires once, kWarningDelayMs (500 ms) after construction.
    m_pWarningTimer->start();
}

CMainDlg::~CMainDlg() = default;

void CMainDlg::CreateControls()
{
    setWindowTitle(tr("动态域名主面板"));
    setFixedSize(kWidth, kHeight);

    m_pAccount = CaptionedValue(tr("用户名:"), "1007", 16, 8, 130, this);
    m_pEgress = CaptionedValue(tr("出口IP:"), "1008", 206, 8, 120, this);
    m_pState = CaptionedValue(tr("连接状态:"), "1009", 384, 8, 80, this);

    // Created before the list so that the list is drawn over it.
    auto* group = new QGroupBox(tr("域名列表"), this);
    group->setGeometry(8, 30, 520, 224);
    m_pListView = new CDomainListWnd(m_settings, this);
    m_pListView->setGeometry(16, 45, 504, 200); // left 16, top 45, right 520, bottom 245
    // A change in the list triggers OnRefresh, which means a fresh login with the stored settings.
    connect(m_pListView, &CDomainListWnd::domainsChanged, this, &CMainDlg::OnRefresh);

    auto* refresh = new QPushButton(tr("刷新"), this);
    refresh->setObjectName(QStringLiteral("1006"));
    refresh->setGeometry(440, 264, 80, 28);
    connect(refresh, &QPushButton::clicked, this, &CMainDlg::OnRefresh);

    auto* contact = new QLabel(tr("客服电话: 010-0000-0000（示例）"), this);
    contact->setGeometry(16, 262, 400, kRowHeight);
}

void CMainDlg::RefreshDisplay()
{
    // Cleared first so that entries from an earlier read are not kept.
    m_status.domains.clear();
    m_engine.QueryStatus(m_status);
    m_strAccount = QString::fromStdString(m_status.userName);
    m_strEgress = QString::fromStdString(m_status.egress);
    // A state not listed here keeps the previous text, which is empty until one of the three has
    // been seen.
    switch (m_status.state) {
    case SessionState::LoggingIn:
        m_strState = tr("正在登录..");
        break;
    case SessionState::Online:
        m_strState = tr("正常");
        break;
    case SessionState::Stopped:
        m_strState = tr("断开");
        break;
    default:
        break;
    }
    // The list gets a pointer to the member, which stays valid for the panel's life and is
    // refilled on each refresh.
    m_pListView->SetData(&m_status);
    UpdateLabels();
}

void CMainDlg::UpdateLabels()
{
    m_pAccount->setText(m_strAccount);
    m_pEgress->setText(m_strEgress);
    m_pState->setText(m_strState);
}

void CMainDlg::OnRefresh()
{
    // The callback is optional; without it this only reads the engine again.
    if (m_loginWithStoredSettings)
        m_loginWithStoredSettings();
    RefreshDisplay();
}

void CMainDlg::OnWarningTimer()
{
    // The slot is public, so the flag keeps a repeated call from showing the message again.
    if (m_bWarned)
        return;
    m_bWarned = true;
    // The count comes from the settings, not from m_status.
    if (m_settings.GetDomainCount() == 0)
        MessageBox::Show(this, tr("请注意！！！"), tr("请把需要在本机解析的域名改为允许状态。"),
                         QMessageBox::Ok, QMessageBox::Warning);
}
