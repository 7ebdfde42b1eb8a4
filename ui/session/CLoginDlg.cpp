/*
 * Builds and runs the login dialog: a banner, the account fields and two option boxes, filled from
 * ClientSettings when it opens. OK starts a login through the engine, and a single-shot timer
 * bounds the wait. Verdicts arrive as SessionBridge signals, each tagged with a report number.
 * Only a report newer than the count taken at StartLogin, arriving while the login is active, is
 * acted on. Success writes the account, password, key and servers back to the settings, accepts
 * the dialog and may open the main panel. A worker thread fetches a replacement banner and posts
 * back to the GUI thread; the destructor joins it.
 */
#include "ui/session/CLoginDlg.h"

#include "app/SessionBridge.h"
#include "config/ClientSettings.h"
#include "config/FileLocations.h"
#include "ddns/DynamicDns.h"
#include "ddns/LoginTarget.h"
#include "net/BannerDownload.h"
#include "net/HttpDownload.h"
#include "ui/kit/AppIcons.h"
#include "ui/kit/MessageBox.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CServerSettingDlg.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// A function-local static, so every dialog shares one opener. It starts empty, which makes
// OpenWebPage fall back to QDesktopServices.
CLoginDlg::UrlOpener& CurrentOpener()
{
    static CLoginDlg::UrlOpener opener;
    return opener;
}

QString Caption()
{
    return QCoreApplication::translate("CLoginDlg", "错误");
}

QString DefaultBannerPath()
{
    // The file name is appended to the download directory string with no separator put in between.
    return QString::fromStdString(FileLocations::Current().downloadDirectory) +
           QStringLiteral("login.bmp");
}

} // namespace

// An empty bannerPath falls back to login.bmp in the download directory. m_engine is taken from
// the bridge once here and kept as a reference.
CLoginDlg::CLoginDlg(SessionBridge& bridge, ClientSettings& settings,
                     std::function<void()> openMainPanel, QWidget* parent,
                     const QString& webBaseUrl, const QString& bannerPath)
    : CCommonDlg(parent), m_bridge(bridge), m_engine(bridge.Engine()), m_settings(settings),
      m_openMainPanel(std::move(openMainPanel)), m_strWebBase(webBaseUrl),
      m_strBannerPath(bannerPath.isEmpty() ? DefaultBannerPath() : bannerPath)
{
    // kVerdictMs is 30000, so a login that gets no accepted report is stopped after 30 seconds by
    // OnVerdictTimeout.
    m_verdictTimer.setSingleShot(true);
    m_verdictTimer.setInterval(kVerdictMs);
    connect(&m_verdictTimer, &QTimer::timeout, this, &CLoginDlg::OnVerdictTimeout);
    // Emitted on this thread; Qt disconnects them when the dialog goes.
    connect(&m_bridge, &SessionBridge::loginFailed, this, &CLoginDlg::LoginFailed);
    connect(&m_bridge, &SessionBridge::loginSucceeded, this, &CLoginDlg::LoginSucceeded);
    // CreateControls must run first: OnInitDialog fills and skins the widgets it creates.
    CreateControls();
    OnInitDialog();
}

CLoginDlg::~CLoginDlg()
{
    // Posts a logout if a login is still pending, so the engine does not go on for a dialog that
    // is gone.
    StopLogin();
    m_verdictTimer.stop();
    // The worker checks the flag about once a second and removes its partial file.
    m_bBannerAbort = true;
    // Joining keeps the object alive for as long as the worker's lambda, which captures this, can
    // still run.
    if (m_hBannerThread.joinable())
        m_hBannerThread.join();
}

// Paints a kBannerWidth by kBannerHeight (346 by 86) pixmap from a diagonal gradient, two
// translucent rings and two lines of text. It needs no file or network.
QPixmap CLoginDlg::BuiltInBanner()
{
    QPixmap banner(kBannerWidth, kBannerHeight);
    QPainter p(&banner);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient sky(0, 0, kBannerWidth, kBannerHeight);
    sky.setColorAt(0, QColor(0x1b, 0x4a, 0x8a));
    sky.setColorAt(1, QColor(0x3a, 0x8c, 0xd8));
    p.fillRect(banner.rect(), sky);

    // Two faint rings on the right, for depth.
    p.setPen(QPen(QColor(255, 255, 255, 40), 10));
    p.setBrush(Qt::NoBrush);
    // The centres are measured from the right edge: the first is at (306, 20) with radius 62, so
    // the ring is clipped by the top and right edges.
    p.drawEllipse(QPointF(kBannerWidth - 40, 20), 62, 62);
    p.drawEllipse(QPointF(kBannerWidth - 10, 80), 38, 38);

    p.setPen(Qt::white);
    QFont title = p.font();
    title.setPixelSize(22);
    title.setBold(true);
    p.setFont(title);
    // Both text boxes start about 22 px in and are kBannerWidth - 40 = 306 px wide, ending 18 px
    // short of the right edge.
    p.drawText(QRect(22, 14, kBannerWidth - 40, 32), Qt::AlignLeft | Qt::AlignVCenter,
               tr("VARNEK 动态域名"));
    QFont subtitle = p.font();
    subtitle.setPixelSize(13);
    subtitle.setBold(false);
    p.setFont(subtitle);
    p.setPen(QColor(0xdc, 0xea, 0xfa));
    p.drawText(QRect(23, 48, kBannerWidth - 40, 22), Qt::AlignLeft | Qt::AlignVCenter,
               tr("随时随地，访问您自己的主机"));
    return banner;
}

void CLoginDlg::SetUrlOpener(UrlOpener opener)
{
    // Replaces the shared opener for every dialog, both current and later ones.
    CurrentOpener() = std::move(opener);
}

void CLoginDlg::CreateControls()
{
    setWindowTitle(QString());

    m_picBanner = new QLabel(this);
    // The numeric object names act as control ids. OnInitDialog finds the link buttons again by
    // these names, so they must stay unique within the dialog.
    m_picBanner->setObjectName(QStringLiteral("1020"));
    m_picBanner->setFixedSize(kBannerWidth, kBannerHeight);
    m_picBanner->setPixmap(BuiltInBanner());

    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcons::Application().pixmap(48));

    m_editUser = new QLineEdit(this);
    m_editUser->setObjectName(QStringLiteral("1000"));
    m_editUser->setMaxLength(kMaxFieldLength);
    m_editPassword = new QLineEdit(this);
    m_editPassword->setObjectName(QStringLiteral("1001"));
    m_editPassword->setMaxLength(kMaxFieldLength);
    m_editPassword->setEchoMode(QLineEdit::Password);

    m_chkSavePassword = new QCheckBox(tr("记住密码"), this);
    m_chkSavePassword->setObjectName(QStringLiteral("1021"));
    m_chkAutoLogin = new QCheckBox(tr("自动登录"), this);
    m_chkAutoLogin->setObjectName(QStringLiteral("1003"));

    auto makeButton = [this](const char* id, const QString& text) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(QString::fromLatin1(id));
        // With auto-default off, Enter does not go to the focused button. Only the login button is
        // default, so Enter in a field runs OnOK.
        button->setAutoDefault(false);
        return button;
    };
    QPushButton* reg = makeButton("1022", tr("注册用户"));
    QPushButton* findPassword = makeButton("1023", tr("找回密码"));
    for (QPushButton* link : {reg, findPassword}) {
        link->setCursor(Qt::PointingHandCursor);
        link->setFlat(true);
        // TabFocus means a click on a link does not take focus away from the fields.
        link->setFocusPolicy(Qt::TabFocus);
    }
    QPushButton* serverSettings = makeButton("1018", tr("服务器设置"));
    m_btnLogin = makeButton("1", tr("登录"));
    m_btnLogin->setDefault(true);
    // The text turns into "停止登录" while logging in; the button keeps its width.
    m_btnLogin->setMinimumWidth(96);

    auto* fields = new QGridLayout;
    fields->setHorizontalSpacing(8);
    fields->setVerticalSpacing(8);
    // The icon spans rows 0 and 1 of column 0. That column has a 52 px minimum, so the 48 px icon
    // fits.
    fields->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    fields->addWidget(new QLabel(tr("用户"), this), 0, 1);
    fields->addWidget(m_editUser, 0, 2);
    fields->addWidget(reg, 0, 3);
    fields->addWidget(new QLabel(tr("密码"), this), 1, 1);
    fields->addWidget(m_editPassword, 1, 2);
    fields->addWidget(findPassword, 1, 3);
    auto* options = new QHBoxLayout;
    options->setSpacing(14);
    options->addWidget(m_chkSavePassword);
    options->addWidget(m_chkAutoLogin);
    options->addStretch();
    fields->addLayout(options, 2, 2, 1, 2);
    // The fields take what the banner's width leaves, so longer labels (English) do not
    // widen the dialog past the banner.
    for (QLineEdit* edit : {m_editUser, m_editPassword}) {
        // The Ignored horizontal policy lets the layout shrink the edits below their size hint,
        // down to 90 px.
        edit->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        edit->setMinimumWidth(90);
    }
    fields->setColumnMinimumWidth(0, 52);
    fields->setColumnStretch(2, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(serverSettings);
    buttons->addStretch();
    buttons->addWidget(m_btnLogin);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(14, 12, 14, 12);
    body->setSpacing(12);
    body->addLayout(fields);
    body->addLayout(buttons);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // SetFixedSize pins the dialog to its layout's size hint. With zero outer margins, the 346 px
    // banner sets the width.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_picBanner);
    layout->addLayout(body);

    // The same button starts and stops a login: OnOK branches on m_bLoggingIn.
    connect(m_btnLogin, &QPushButton::clicked, this, &CLoginDlg::OnOK);
    connect(m_chkAutoLogin, &QCheckBox::clicked, this, &CLoginDlg::OnAutoLoginClicked);
    connect(reg, &QPushButton::clicked, this, &CLoginDlg::OnRegister);
    connect(findPassword, &QPushButton::clicked, this, &CLoginDlg::OnFindPassword);
    connect(serverSettings, &QPushButton::clicked, this, &CLoginDlg::OnServerSettings);
}

void CLoginDlg::OnInitDialog()
{
    InitCommonDialog();
    m_strUser = QString::fromStdString(m_settings.GetUserName());
    // The stored password is loaded only when saving was chosen; otherwise the field stays empty.
    if (m_settings.GetSavePassword()) {
        m_bSavePassword = true;
        m_strPassword = QString::fromStdString(m_settings.GetPassword());
    }
    if (m_settings.GetAutoLogin())
        m_bAutoLogin = true;
    ShowControls();

    // Started after the fields are filled. The built-in banner stays up until a download succeeds.
    StartBannerDownload();

    SkinEngine& skin = SkinEngine::Instance();
    const QString section = QStringLiteral("DialogLogin");
    skin.SkinControl(m_editUser, QStringLiteral("EditLogin"), section);
    skin.SkinControl(m_editPassword, QStringLiteral("EditLogin"), section);
    skin.SkinControl(m_chkSavePassword, QStringLiteral("CheckBoxLogin"), section);
    skin.SkinControl(m_chkAutoLogin, QStringLiteral("CheckBoxLogin"), section);
    // findChild looks the button up by the name set in CreateControls. A renamed button would come
    // back null here.
    skin.SkinControl(findChild<QPushButton*>(QStringLiteral("1022")), QStringLiteral("ButtonUrl"),
                     section);
    skin.SkinControl(findChild<QPushButton*>(QStringLiteral("1023")), QStringLiteral("ButtonUrl"),
                     section);
    skin.SkinControl(findChild<QPushButton*>(QStringLiteral("1018")), QStringLiteral("ButtonLogin"),
                     section);
    skin.SkinControl(m_btnLogin, QStringLiteral("ButtonLogin"), section);
    // The login dialog asked for its own look; the dialogs after it take the common one.
    skin.SetDefaultDialogSkin(QStringLiteral("Dialog"));
}

// ReadControls and ShowControls copy between the widgets and the members in opposite directions.
// Handlers read, change members, then show.
void CLoginDlg::ReadControls()
{
    m_strUser = m_editUser->text();
    m_strPassword = m_editPassword->text();
    m_bSavePassword = m_chkSavePassword->isChecked();
    m_bAutoLogin = m_chkAutoLogin->isChecked();
}

void CLoginDlg::ShowControls()
{
    m_editUser->setText(m_strUser);
    m_editPassword->setText(m_strPassword);
    m_chkSavePassword->setChecked(m_bSavePassword);
    m_chkAutoLogin->setChecked(m_bAutoLogin);
}

void CLoginDlg::OnOK()
{
    // Controls are read even on the stop path, so the members match the screen either way.
    ReadControls();
    if (m_bLoggingIn) {
        StopLogin();
        m_verdictTimer.stop();
        return;
    }
    // Only a truly empty name is refused. A name made of blanks passes on to the login.
    if (m_strUser.isEmpty()) {
        MessageBox::Show(this, Caption(), tr("用户名不能为空"), QMessageBox::Ok,
                         QMessageBox::Critical);
        m_editUser->setFocus();
        return;
    }
    if (m_strPassword.isEmpty()) {
        MessageBox::Show(this, Caption(), tr("密码不能为空"), QMessageBox::Ok,
                         QMessageBox::Critical);
        m_editPassword->setFocus();
        return;
    }
    // The timer is started only after StartLogin has set the baseline and the flag.
    StartLogin();
    m_verdictTimer.start(kVerdictMs);
}

void CLoginDlg::reject()
{
    // Closing the dialog gives up a login under way.
    StopLogin();
    m_verdictTimer.stop();
    CCommonDlg::reject();
}

void CLoginDlg::StartLogin()
{
    // The guard keeps a second call from starting another engine login and moving the report
    // baseline.
    if (m_bLoggingIn)
        return;
    const LoginTarget target =
        LoginTarget::FromSettings(m_settings, m_strUser.toStdString(), m_strPassword.toStdString());

    // The baseline is taken before the engine starts. For example, if RaisedReports is 7, reports
    // 8 and up count, and a late report 7 from an earlier login is ignored.
    m_nLoginStartReport = m_bridge.RaisedReports();
    m_engine.StartLogin(target);
    m_bLoggingIn = true;
    m_btnLogin->setText(tr("停止登录"));
}

void CLoginDlg::StopLogin()
{
    if (!m_bLoggingIn)
        return;
    // Does not wait: the engine thread may be busy with the router for seconds.
    m_engine.PostLogout();
    m_btnLogin->setText(tr("登录"));
    // Clearing the flag makes every later report fail IsCurrentLogin.
    m_bLoggingIn = false;
}

bool CLoginDlg::IsCurrentLogin(quint64 report) const
{
    // A result the user no longer waits for: the login was stopped or has ended, or the
    // report was raised before the current login started.
    return m_bLoggingIn && report > m_nLoginStartReport;
}

// Stops the login before showing the message, so a report that comes while the box is open is
// ignored.
void CLoginDlg::OnVerdictTimeout()
{
    StopLogin();
    MessageBox::Show(this, Caption(), tr("登录失败，服务器无响应，请确认服务器设置是否正确!"),
                     QMessageBox::Ok, QMessageBox::Critical);
}

void CLoginDlg::LoginFailed(const QString& reason, quint64 report)
{
    if (!IsCurrentLogin(report))
        return;
    m_strFailReason = reason;
    StopLogin();
    m_verdictTimer.stop();
    MessageBox::Show(this, Caption(), m_strFailReason, QMessageBox::Ok, QMessageBox::Critical);
}

void CLoginDlg::LoginSucceeded(const LoginReply& reply, quint64 report)
{
    if (!IsCurrentLogin(report))
        return;
    m_loginReply = reply;
    m_verdictTimer.stop();
    // The flag is cleared directly instead of through StopLogin, so no logout is posted and the
    // session keeps running.
    m_bLoggingIn = false;
    // The session runs on; later reports are no longer this dialog's.
    m_btnLogin->setText(tr("登录"));
    // Read again because the check boxes may have changed while the login was pending.
    ReadControls();

    const std::string user = m_strUser.toStdString();
    // Switching to another account clears the stored domain list; logging in again as the same
    // name keeps it.
    if (user != m_settings.GetUserName())
        m_settings.SetDomains({});
    m_settings.SetUserName(user);
    // Stored whatever "记住密码" says: automatic logins and the unlock check need it.
    m_settings.SetPassword(m_strPassword.toStdString());
    m_settings.SetClientKey(m_loginReply.key);
    m_settings.SetReplyServers(m_loginReply.server1, m_loginReply.server2);
    m_settings.SetAutoLogin(m_bAutoLogin);
    m_settings.SetSavePassword(m_bSavePassword);
    // Saved once, after every setter, so the store is written with one consistent set of values.
    m_settings.Save();
    accept();
    // Runs after accept. The panel opens when the settings ask for it or when no domains are
    // stored, and only if a callback was given.
    if ((m_settings.GetShowMainAfterLogin() || m_settings.GetDomainCount() == 0) && m_openMainPanel)
        m_openMainPanel();
}

void CLoginDlg::OnAutoLoginClicked()
{
    ReadControls();
    // An automatic login needs the password; clearing "记住密码" later is the user's call.
    if (m_bAutoLogin) {
        m_bSavePassword = true;
        ShowControls();
    }
}

void CLoginDlg::OpenWebPage(const QString& page)
{
    // The page is appended to the base directly, so the base has to end in a slash to form a
    // proper path.
    const QUrl url(m_strWebBase + page);
    if (CurrentOpener())
        CurrentOpener()(url);
    else
        QDesktopServices::openUrl(url);
}

void CLoginDlg::OnRegister()
{
    OpenWebPage(QStringLiteral("member/reg_login.php"));
}

void CLoginDlg::OnFindPassword()
{
    OpenWebPage(QStringLiteral("member/sendmail.php"));
}

void CLoginDlg::OnServerSettings()
{
    // Modal. Whatever it saves goes into the same settings object that the next StartLogin reads
    // through LoginTarget::FromSettings.
    CServerSettingDlg dialog(m_settings, this);
    dialog.DoModal();
}

void CLoginDlg::StartBannerDownload()
{
    // Runs before the worker starts, so the download library is set up before any transfer.
    HttpDownload::GlobalInit();
    const std::string url = (m_strWebBase + QStringLiteral("image/login.bmp")).toStdString();
    // encodeName gives the path in the local file-name encoding for the std::string download API.
    const std::string path = QFile::encodeName(m_strBannerPath).toStdString();
    // url and path are copied into the lambda, so the worker never reads the QString members. Only
    // the atomic flags are shared.
    m_hBannerThread = std::thread([this, url, path] {
        // The dialog joins this thread before it goes, so it is still there to post to;
        // a post it has not handled by then is dropped with it.
        if (BannerDownload::Fetch(url, path, m_bBannerAbort))
            QMetaObject::invokeMethod(
                this, [this] { OnBannerReady(); }, Qt::QueuedConnection);
        // Set whether or not the fetch succeeded.
        m_bBannerDone = true;
    });
}

void CLoginDlg::OnBannerReady()
{
    // Runs on the GUI thread and reads the file the worker wrote. A missing or unreadable file
    // leaves the built-in banner in place.
    const QImage image(m_strBannerPath);
    if (image.isNull())
        return;
    m_hBanner = QPixmap::fromImage(image);
    // A picture of exactly 346 by 86 is shown as it is. Any other size, for example 692 by 172, is
    // scaled into that space.
    if (m_hBanner.size() == QSize(kBannerWidth, kBannerHeight)) {
        m_picBanner->setPixmap(m_hBanner);
        return;
    }
    // A picture of another size is stretched over the banner's place.
    QPixmap fitted(kBannerWidth, kBannerHeight);
    QPainter p(&fitted);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(fitted.rect(), m_hBanner);
    p.end();
    m_picBanner->setPixmap(fitted);
}
