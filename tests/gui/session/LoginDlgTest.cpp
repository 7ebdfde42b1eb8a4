// The login dialog on the offscreen platform, with a real engine against the protocol
// peer on loopback, and a small HTTP server on loopback for the banner.
#include "app/SessionBridge.h"
#include "config/ClientSettings.h"
#include "ddns/DynamicDns.h"
#include "tests/support/BridgedSessionFixture.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/ServerText.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"
#include "ui/kit/MessageBox.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CLoginDlg.h"
#include "ui/session/CServerSettingDlg.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Nothing listens on port 1 of loopback: the banner download fails at once.
const QString kDeadBase = QStringLiteral("http://127.0.0.1:1/");

// The text the dialog must show, after the "错误|" caption, when OnVerdictTimeout fires with no
// answer. Captured messages take the form caption|text, as every expected string in these tests
// shows.
const QString kTimeoutText = QStringLiteral("登录失败，服务器无响应，请确认服务器设置是否正确!");

// A banner no one would draw: magenta with a white block in its top left corner.
QImage ServedBanner(int scale = 1)
{
    // The size is the dialog's banner size times scale. Scale 2 gives twice the width and height,
    // which the "twice the size" row uses to check that another size is stretched to fit.
    QImage image(CLoginDlg::kBannerWidth * scale, CLoginDlg::kBannerHeight * scale,
                 QImage::Format_RGB32);
    image.fill(QColor(200, 0, 200));
    // A 10 by 10 block covers pixels 0 to 9 on both axes. At scale 2 it is shrunk into 5 by 5, so
    // pixel (3,3) stays white and (20,20) stays magenta at either scale.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            image.setPixel(x, y, qRgb(255, 255, 255));
    return image;
}

// Encodes the image in memory in the named format, such as "BMP" or "PNG", so the loopback server
// can send the bytes as a response body without writing a file.
QByteArray Encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Converts the label's current pixmap to RGB32 so it compares pixel by pixel, and as a whole, with
// images converted the same way, whatever format the pixmap holds.
QImage Shown(QLabel* picture)
{
    return picture->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// Each test gets a fresh fixture in init with the peer already answering, builds the dialog
// through Open, and drives it by clicking controls found by their ids. It then settles the engine
// and checks the captured messages, the file on disk and the engine state.
class LoginDlgTest : public QObject
{
    Q_OBJECT

private:
    // Built anew in init and destroyed last in cleanup. It holds the temp dir, settings, engine,
    // bridge and protocol peer that the dialog works with.
    std::unique_ptr<test::BridgedSessionFixture> m_session;
    // Reset first in cleanup, before the fixture whose bridge and settings it was built with.
    std::unique_ptr<CLoginDlg> m_dlg;
    // Counts calls of the main panel callback handed to the dialog. It is reset in each init.
    int m_mainPanels = 0;
    QStringList m_messages;
    // Kept optional so refusalShowsAsItIs can end the capture early and let a MessageBoxReader see
    // the real message box.
    std::optional<MessageCapture> m_capture;

    // OtherFiles leaves out every name beginning with "qelclient.", so this file is never counted
    // as a leftover.
    std::string SettingsFile() const { return m_session->dir.File("qelclient.dat"); }
    // Where the dialog keeps a downloaded banner. The banner tests check whether this file exists
    // after the download.
    QString BannerFile() const { return QString::fromStdString(m_session->dir.File("login.bmp")); }

    // Stores the settings text after the peer's address and ports, then opens the dialog.
    void Open(const std::string& stored = {}, const QString& base = kDeadBase)
    {
        // Both servers point at loopback and the ports come from this fixture's peer, so every
        // login the dialog sends reaches that peer. The test's own text is appended after these
        // lines.
        const std::string ports = "\nSERVER1=127.0.0.1\nSERVER2=127.0.0.1\nMAIN_PORT=" +
                                  std::to_string(m_session->peer.MainPort()) +
                                  "\nASS_PORT=" + std::to_string(m_session->peer.AssPort()) + "\n";
        test::WriteFile(SettingsFile(), ports + stored);
        // A failed QVERIFY here returns only from Open and records the failure. The calling test
        // goes on.
        QVERIFY(m_session->settings.Load());
        // The callback counts main panel openings. Base is the address the banner download and the
        // link pages are resolved against, as bannerComesFromTheWebSite and linksOpenTheirPages
        // show.
        m_dlg = std::make_unique<CLoginDlg>(
            m_session->bridge, m_session->settings, [this] { ++m_mainPanels; }, nullptr, base,
            BannerFile());
        // Shown so that isVisible can later tell whether an accepted login hid the dialog.
        m_dlg->show();
    }

    // Controls are looked up by their id strings. For example, "1000" is the user field, "1001"
    // the password field and "1020" the banner label.
    template <typename Control> Control* Find(const char* id)
    {
        return test::Find<Control>(m_dlg.get(), id);
    }
    // Clicking it while a login runs stops that login. Its caption switches between 登录 and 停止登录 to
    // match.
    QPushButton* LoginButton() { return Find<QPushButton>("1"); }

    // Sets the texts directly, without key events.
    void Type(const QString& user, const QString& password)
    {
        Find<QLineEdit>("1000")->setText(user);
        Find<QLineEdit>("1001")->setText(password);
    }

    // Lets the engine run what was posted to it and the dialog what the engine posted.
    void Settle()
    {
        m_session->engine.Flush();
        m_session->engine.Flush();
        // processEvents comes last, so the reports the engine queued for the bridge reach the
        // dialog within this same call.
        QCoreApplication::processEvents();
    }

    // The peer answers the login it received (as its mode says) and the engine reads it.
    void Answer()
    {
        // Waits up to 5000 ms for the peer to handle traffic and fails if nothing came. Poll(0)
        // returning 0 is used elsewhere to prove that nothing was sent.
        QVERIFY(m_session->peer.Poll(5000) > 0);
        Settle();
    }

    SessionState EngineState()
    {
        SessionStatus status;
        m_session->engine.QueryStatus(status);
        return status.state;
    }

    // The settings as the file holds them now.
    std::unique_ptr<ClientSettings> Stored()
    {
        // A separate ClientSettings read from disk, so the checks see what the dialog wrote rather
        // than the fixture's in-memory copy. The result of Load is not checked.
        auto stored = std::make_unique<ClientSettings>(SettingsFile());
        stored->Load();
        return stored;
    }

    // The files in the directory besides the settings and the log.
    QStringList OtherFiles()
    {
        QStringList files =
            QDir(QString::fromStdString(m_session->dir.Path())).entryList(QDir::Files, QDir::Name);
        // Drops the settings file and the log, so only the banner or anything left half-written
        // remains.
        files.removeIf([](const QString& name) { return name.startsWith("qelclient."); });
        return files;
    }

private Q_SLOTS:
    void init()
    {
        m_session = std::make_unique<test::BridgedSessionFixture>();
        QVERIFY(m_session->Start());
        ProtocolPeer::Reply reply;
        reply.key = "K3yFromTheServer";
        reply.server1 = "127.0.0.1";
        reply.server2 = "127.0.0.9";
        m_session->peer.SetReply(reply);
        m_mainPanels = 0;
        m_capture.emplace(m_messages);
    }

    void cleanup()
    {
        m_dlg.reset();
        m_capture.reset();
        // The opener set in linksOpenTheirPages captures a local list by reference, so it must not
        // outlive that test.
        CLoginDlg::SetUrlOpener({});
        m_session.reset();
    }

    void showsTheControls()
    {
        // Set before Open so the dialog takes it as its skin section. The dialog then puts the
        // default back, as the check below shows.
        SkinEngine::Instance().SetDefaultDialogSkin(QStringLiteral("DialogLogin"));
        Open();
        QCOMPARE(m_dlg->windowTitle(), QString());
        QCOMPARE(m_dlg->GetTemplateId(), DialogId::Login);
        QCOMPARE(m_dlg->property("skinSection").toString(), QStringLiteral("DialogLogin"));
        // The dialogs opened after the login dialog take the common look again.
        QCOMPARE(SkinEngine::Instance().DefaultDialogSkin(), QStringLiteral("Dialog"));

        QCOMPARE(Find<QLineEdit>("1000")->maxLength(), 64);
        QCOMPARE(Find<QLineEdit>("1001")->maxLength(), 64);
        QCOMPARE(Find<QLineEdit>("1001")->echoMode(), QLineEdit::Password);
        QVERIFY(LoginButton()->isDefault());
        // The banner label has exactly the banner size, which the banner tests also expect of the
        // shown pixmap.
        QCOMPARE(Find<QLabel>("1020")->size(),
                 QSize(CLoginDlg::kBannerWidth, CLoginDlg::kBannerHeight));
        // Gathers every label text, because the user and password captions are found by text
        // rather than by id.
        const QStringList captions = [this] {
            QStringList texts;
            for (const QLabel* label : m_dlg->findChildren<QLabel*>())
                texts << label->text();
            return texts;
        }();
        QVERIFY(captions.contains(QStringLiteral("用户")));
        QVERIFY(captions.contains(QStringLiteral("密码")));

        // Each row gives id, caption and skin object. The two edits have empty captions, and their
        // text is not compared, since a QLineEdit is no QAbstractButton.
        const struct
        {
            const char* id;
            const char* text;
            const char* skin;
        } controls[] = {
            {"1000", "", "EditLogin"},
            {"1001", "", "EditLogin"},
            {"1021", "记住密码", "CheckBoxLogin"},
            {"1003", "自动登录", "CheckBoxLogin"},
            {"1022", "注册用户", "ButtonUrl"},
            {"1023", "找回密码", "ButtonUrl"},
            {"1018", "服务器设置", "ButtonLogin"},
            {"1", "登录", "ButtonLogin"},
        };
        for (const auto& control : controls) {
            auto* widget = Find<QWidget>(control.id);
            QCOMPARE(widget->property("skinObject").toString(), QString::fromUtf8(control.skin));
            QCOMPARE(widget->property("skinSection").toString(), QStringLiteral("DialogLogin"));
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                QCOMPARE(button->text(), QString::fromUtf8(control.text));
        }
        QCOMPARE(Find<QWidget>("1022")->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(Find<QWidget>("1023")->cursor().shape(), Qt::PointingHandCursor);
    }

    // The user name is always bob. The password is shown only when SAVE_PASSWORD is 1, although
    // the stored one is present in every row.
    void showsTheStoredAccount_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("savePassword");
        QTest::addColumn<bool>("autoLogin");
        // "czNjcmV0" is "s3cret" in Base64.
        QTest::newRow("password not saved")
            << "USER_NAME=bob\nUSER_PASSWORD=czNjcmV0\nSAVE_PASSWORD=0\n"
            << "" << false << false;
        QTest::newRow("password saved")
            << "USER_NAME=bob\nUSER_PASSWORD=czNjcmV0\nSAVE_PASSWORD=1\n"
            << "s3cret" << true << false;
        QTest::newRow("automatic login")
            << "USER_NAME=bob\nUSER_PASSWORD=czNjcmV0\nSAVE_PASSWORD=1\nAUTO_LOGIN=1\n"
            << "s3cret" << true << true;
    }

    void showsTheStoredAccount()
    {
        QFETCH(QString, stored);
        QFETCH(QString, password);
        QFETCH(bool, savePassword);
        QFETCH(bool, autoLogin);
        Open(stored.toStdString());
        QCOMPARE(Find<QLineEdit>("1000")->text(), QStringLiteral("bob"));
        // With SAVE_PASSWORD=0 the field stays empty even though the file holds a password.
        QCOMPARE(Find<QLineEdit>("1001")->text(), password);
        QCOMPARE(Find<QCheckBox>("1021")->isChecked(), savePassword);
        QCOMPARE(Find<QCheckBox>("1003")->isChecked(), autoLogin);
    }

    void emptyFieldsAreRefused_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        // The user name is checked before the password: with both empty, only the user name
        // message appears, as the "neither" row expects.
        QTest::newRow("no user") << ""
                                 << "s3cret"
                                 << "错误|用户名不能为空";
        QTest::newRow("neither") << ""
                                 << ""
                                 << "错误|用户名不能为空";
        QTest::newRow("no password") << "bob"
                                     << ""
                                     << "错误|密码不能为空";
    }

    void emptyFieldsAreRefused()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, message);
        Open();
        Type(user, password);
        LoginButton()->click();
        // Exactly one message. The refusal happens before any login starts: no timer, no caption
        // change.
        QCOMPARE(m_messages, QStringList{message});
        QVERIFY(!m_dlg->IsLoggingIn());
        QVERIFY(!m_dlg->VerdictTimer().isActive());
        QCOMPARE(LoginButton()->text(), QStringLiteral("登录"));
        Settle();
        // Nothing reached the peer, and the peer recorded no CMD_LOGIN, so the engine never left
        // Stopped.
        QCOMPARE(m_session->peer.Poll(0), 0);
        QVERIFY(m_session->peer.Of(CMD_LOGIN).empty());
        QCOMPARE(EngineState(), SessionState::Stopped);
    }

    void acceptedLoginStoresTheAccount_data()
    {
        // The checkbox states to set, the number of stored domains, the stored
        // SHOW_MAIN_AFTER_LOGIN, and the expected main panel calls. The rows give 1 when there are
        // no domains or the setting is 1, and 0 otherwise.
        QTest::addColumn<bool>("savePassword");
        QTest::addColumn<bool>("autoLogin");
        QTest::addColumn<int>("domains");
        QTest::addColumn<bool>("showMain");
        QTest::addColumn<int>("mainPanels");
        QTest::newRow("no domain") << false << false << 0 << false << 1;
        QTest::newRow("domains, no main panel") << false << false << 2 << false << 0;
        QTest::newRow("domains, main panel") << true << false << 2 << true << 1;
        QTest::newRow("automatic login") << true << true << 2 << false << 0;
    }

    void acceptedLoginStoresTheAccount()
    {
        QFETCH(bool, savePassword);
        QFETCH(bool, autoLogin);
        QFETCH(int, domains);
        QFETCH(bool, showMain);
        QFETCH(int, mainPanels);
        // With domains 2 this appends DOMAIN_COUNT=2, DOMAIN0=d0.example and DOMAIN1=d1.example
        // after the stored key oldKey.
        std::string stored = "USER_NAME=bob\nCLIENT_KEY=oldKey\nSHOW_MAIN_AFTER_LOGIN=" +
                             std::to_string(showMain ? 1 : 0) +
                             "\nDOMAIN_COUNT=" + std::to_string(domains) + "\n";
        for (int i = 0; i < domains; ++i)
            stored += "DOMAIN" + std::to_string(i) + "=d" + std::to_string(i) + ".example\n";
        Open(stored);
        Type("bob", "s3cret");
        Find<QCheckBox>("1021")->setChecked(savePassword);
        Find<QCheckBox>("1003")->setChecked(autoLogin);
        LoginButton()->click();
        // The click starts the login at once: a single-shot 30000 ms verdict timer and the stop
        // caption, before anything reaches the engine.
        QVERIFY(m_dlg->IsLoggingIn());
        QVERIFY(m_dlg->VerdictTimer().isActive());
        QCOMPARE(m_dlg->VerdictTimer().interval(), 30000);
        QVERIFY(m_dlg->VerdictTimer().isSingleShot());
        QCOMPARE(LoginButton()->text(), QStringLiteral("停止登录"));
        // Settle sends the login to the peer, and Answer has the peer reply and the engine read
        // it. The dialog then accepts and hides.
        Settle();
        Answer();

        QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
        QVERIFY(!m_dlg->isVisible());
        QVERIFY(!m_dlg->VerdictTimer().isActive());
        QCOMPARE(m_messages, QStringList());
        QCOMPARE(m_mainPanels, mainPanels);
        // The session runs on after the dialog.
        QCOMPARE(EngineState(), SessionState::Online);

        // The password is stored in every row, even with the save box unticked. The key and
        // Server2 are the peer's reply values, and the domains are kept as stored.
        const auto file = Stored();
        QCOMPARE(QString::fromStdString(file->GetUserName()), QStringLiteral("bob"));
        QCOMPARE(QString::fromStdString(file->GetPassword()), QStringLiteral("s3cret"));
        QCOMPARE(QString::fromStdString(file->GetClientKey()), QStringLiteral("K3yFromTheServer"));
        QCOMPARE(QString::fromStdString(file->GetServer1()), QStringLiteral("127.0.0.1"));
        QCOMPARE(QString::fromStdString(file->GetServer2()), QStringLiteral("127.0.0.9"));
        QCOMPARE(file->GetSavePassword(), savePassword);
        QCOMPARE(file->GetAutoLogin(), autoLogin);
        QCOMPARE(file->GetDomainCount(), domains);
    }

    void requestCarriesTheStoredDomainsOfTheStoredAccountOnly_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("withDomains");
        // Bob matches the stored USER_NAME. Carol does not, so her request must leave the stored
        // domains out.
        QTest::newRow("stored account") << "bob" << true;
        QTest::newRow("another account") << "carol" << false;
    }

    void requestCarriesTheStoredDomainsOfTheStoredAccountOnly()
    {
        QFETCH(QString, user);
        QFETCH(bool, withDomains);
        Open("USER_NAME=bob\nCLIENT_KEY=oldKey\nSHOW_MAIN_AFTER_LOGIN=0\nDOMAIN_COUNT=2\n"
             "DOMAIN0=a.example\nDOMAIN1=b.example\n");
        Type(user, "pw");
        LoginButton()->click();
        Settle();
        Answer();

        // The peer records each request's fields. Exactly one login arrived.
        const auto logins = m_session->peer.Of(CMD_LOGIN);
        QCOMPARE(logins.size(), size_t(1));
        const KeyValueMap& fields = logins.front().fields;
        // Absent keys read as "(none)", so missing fields compare like present ones.
        const auto field = [&fields](const char* key) {
            const std::string* value = fields.Find(key);
            return value ? QString::fromStdString(*value) : QStringLiteral("(none)");
        };
        QCOMPARE(field("UserName"), user);
        QCOMPARE(field("Password"), QStringLiteral("pw"));
        QCOMPARE(field("OS"), QStringLiteral("WinNT"));
        QCOMPARE(field("BuildNO"), QStringLiteral("300"));
        // The stored key goes with any account.
        QCOMPARE(field("K"), QStringLiteral("oldKey"));
        // Each stored domain goes out with a trailing semicolon, and only for the stored account.
        // There is no Domain2 because the count is 2.
        QCOMPARE(field("Domain0"), withDomains ? QStringLiteral("a.example;") : "(none)");
        QCOMPARE(field("Domain1"), withDomains ? QStringLiteral("b.example;") : "(none)");
        QCOMPARE(field("Domain2"), QStringLiteral("(none)"));

        QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
        const auto file = Stored();
        QCOMPARE(QString::fromStdString(file->GetUserName()), user);
        QCOMPARE(file->GetDomainCount(), withDomains ? 2 : 0);
        QCOMPARE(QString::fromStdString(file->GetDomain(0)),
                 withDomains ? QStringLiteral("a.example") : QString());
        // The raw text is checked too, since an empty GetDomain(0) alone would not show whether a
        // DOMAIN0 line remains.
        const std::string text = test::ReadFile(SettingsFile());
        QCOMPARE(text.find("\nDOMAIN0=") != std::string::npos, withDomains);
        // With the list gone the main panel opens, whatever the setting says.
        QCOMPARE(m_mainPanels, withDomains ? 0 : 1);
    }

    void refusedLoginShowsTheReason()
    {
        // The peer refuses with this text and the code 3.
        m_session->peer.SetLoginMode(ProtocolPeer::LoginMode::Refuse);
        m_session->peer.SetRefusal("用户名或密码错误", 3);
        Open("USER_NAME=bob\n");
        Type("bob", "wrong");
        LoginButton()->click();
        Settle();
        Answer();

        QCOMPARE(m_messages, QStringList{"错误|用户名或密码错误"});
        QVERIFY(m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
        QVERIFY(!m_dlg->IsLoggingIn());
        QVERIFY(!m_dlg->VerdictTimer().isActive());
        QCOMPARE(LoginButton()->text(), QStringLiteral("登录"));
        QCOMPARE(m_mainPanels, 0);
        // A further Settle lets the engine finish stopping after the refusal.
        Settle();
        QCOMPARE(EngineState(), SessionState::Stopped);
        // Searching for "PASSWORD" covers both USER_PASSWORD and SAVE_PASSWORD: a refused login
        // writes neither.
        QVERIFY(test::ReadFile(SettingsFile()).find("PASSWORD") == std::string::npos);

        // The user tries again, and the server lets the account in this time.
        m_messages.clear();
        // The same dialog, still open after the refusal, must accept a second attempt.
        m_session->peer.SetLoginMode(ProtocolPeer::LoginMode::Accept);
        Type("bob", "right");
        LoginButton()->click();
        Settle();
        Answer();
        QCOMPARE(m_messages, QStringList());
        QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
        QCOMPARE(QString::fromStdString(Stored()->GetPassword()), QStringLiteral("right"));
    }

    // AddServerTextRows fills the "text" column with server refusal texts.
    void refusalShowsAsItIs_data() { AddServerTextRows(); }

    void refusalShowsAsItIs()
    {
        QFETCH(QString, text);
        m_session->peer.SetLoginMode(ProtocolPeer::LoginMode::Refuse);
        m_session->peer.SetRefusal(text.toStdString(), 3);
        Open("USER_NAME=bob\n");
        Type("bob", "wrong");
        // Without the capture a real message box appears. The reader must see it with the text
        // unchanged and in plain text format, so any markup in the server's text stays literal.
        m_capture.reset();
        MessageBoxReader reader;
        LoginButton()->click();
        Settle();
        Answer();

        QCOMPARE(reader.Boxes().size(), 1);
        QCOMPARE(reader.Boxes()[0].text, text);
        QCOMPARE(reader.Boxes()[0].format, Qt::PlainText);
    }

    void noAnswerTimesOut()
    {
        // Silent means the peer receives the login but never answers, so the engine stays in
        // LoggingIn.
        m_session->peer.SetLoginMode(ProtocolPeer::LoginMode::Silent);
        Open("USER_NAME=bob\n");
        Type("bob", "s3cret");
        LoginButton()->click();
        Settle();
        QVERIFY(m_session->peer.Poll(5000) > 0);
        QCOMPARE(EngineState(), SessionState::LoggingIn);
        QVERIFY(m_dlg->VerdictTimer().isActive());

        // Calls the timeout slot directly instead of waiting 30 s. It must report, reset the
        // button and stop the engine.
        m_dlg->OnVerdictTimeout();
        QCOMPARE(m_messages, QStringList{"错误|" + kTimeoutText});
        QCOMPARE(LoginButton()->text(), QStringLiteral("登录"));
        QVERIFY(!m_dlg->IsLoggingIn());
        QVERIFY(m_dlg->isVisible());
        Settle();
        QCOMPARE(EngineState(), SessionState::Stopped);
    }

    void stoppingShowsNoLateAnswer_data()
    {
        QTest::addColumn<bool>("accept");
        // When answerFirst is true, the engine has read the answer and queued its report before
        // the stop click. Otherwise the answer comes only after the stop.
        QTest::addColumn<bool>("answerFirst");
        QTest::newRow("refused, answer after the stop") << false << false;
        QTest::newRow("accepted, answer after the stop") << true << false;
        // The engine has already reported when the press is handled.
        QTest::newRow("refused, report waiting") << false << true;
        QTest::newRow("accepted, report waiting") << true << true;
    }

    void stoppingShowsNoLateAnswer()
    {
        QFETCH(bool, accept);
        QFETCH(bool, answerFirst);
        m_session->peer.SetLoginMode(accept ? ProtocolPeer::LoginMode::Accept
                                            : ProtocolPeer::LoginMode::Refuse);
        Open("USER_NAME=bob\n");
        Type("bob", "s3cret");
        LoginButton()->click();
        Settle();
        // Flushing without processEvents leaves the engine's report queued and not yet delivered
        // to the dialog.
        if (answerFirst) {
            QVERIFY(m_session->peer.Poll(5000) > 0);
            m_session->engine.Flush();
            m_session->engine.Flush();
        }

        // The second click stops the login at once: caption, flag and timer change before any
        // event is processed.
        LoginButton()->click();
        QCOMPARE(LoginButton()->text(), QStringLiteral("登录"));
        QVERIFY(!m_dlg->IsLoggingIn());
        QVERIFY(!m_dlg->VerdictTimer().isActive());
        if (!answerFirst) {
            // Lets the login reach the peer and the peer answer after the stop. The poll result is
            // not checked, since the stop may already have ended the exchange.
            Settle();
            m_session->peer.Poll(5000);
        }
        // Two rounds deliver any late report. None may show a message, open the main panel or
        // store a password.
        Settle();
        Settle();

        QCOMPARE(m_messages, QStringList());
        QVERIFY(m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
        QCOMPARE(m_mainPanels, 0);
        QCOMPARE(EngineState(), SessionState::Stopped);
        QVERIFY(test::ReadFile(SettingsFile()).find("PASSWORD") == std::string::npos);
    }

    void aStoppedLoginsResultIsNotTakenForTheNext_data()
    {
        QTest::addColumn<bool>("acceptFirst");
        QTest::newRow("first refused") << false;
        QTest::newRow("first accepted") << true;
    }

    // The first login's result waits to be delivered while the user stops that login and
    // starts another: it must not count as the second one's.
    void aStoppedLoginsResultIsNotTakenForTheNext()
    {
        QFETCH(bool, acceptFirst);
        // The first login is answered and its report queued. The user then stops it and starts a
        // second, which the peer refuses with "second".
        m_session->peer.SetLoginMode(acceptFirst ? ProtocolPeer::LoginMode::Accept
                                                 : ProtocolPeer::LoginMode::Refuse);
        m_session->peer.SetRefusal("first", 3);
        Open("USER_NAME=bob\n");
        Type("bob", "s3cret");
        LoginButton()->click();
        Settle();
        QVERIFY(m_session->peer.Poll(5000) > 0);
        m_session->engine.Flush();
        m_session->engine.Flush();

        LoginButton()->click();
        QVERIFY(!m_dlg->IsLoggingIn());
        m_session->peer.SetLoginMode(ProtocolPeer::LoginMode::Refuse);
        m_session->peer.SetRefusal("second", 3);
        LoginButton()->click();
        QVERIFY(m_dlg->IsLoggingIn());
        // This delivers the first login's queued report while the second runs. It must be ignored:
        // no message, still logging in, timer running.
        QCoreApplication::processEvents();
        QCOMPARE(m_messages, QStringList());
        QVERIFY(m_dlg->IsLoggingIn());
        QVERIFY(m_dlg->VerdictTimer().isActive());
        QCOMPARE(LoginButton()->text(), QStringLiteral("停止登录"));

        // The second login's own result counts.
        Settle();
        // Only now does the second login's own refusal arrive and count.
        Answer();
        QCOMPARE(m_messages, QStringList{"错误|second"});
        QVERIFY(!m_dlg->IsLoggingIn());
        QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
        QCOMPARE(m_mainPanels, 0);
        QVERIFY(test::ReadFile(SettingsFile()).find("PASSWORD") == std::string::npos);
    }

    void destroyingTheDialogWithResultsQueuedIsSafe_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("refused") << false;
        QTest::newRow("accepted") << true;
    }

    // The engine has reported; the dialog goes before the reports are delivered.
    void destroyingTheDialogWithResultsQueuedIsSafe()
    {
        QFETCH(bool, accept);
        m_session->peer.SetLoginMode(accept ? ProtocolPeer::LoginMode::Accept
                                            : ProtocolPeer::LoginMode::Refuse);
        Open("USER_NAME=bob\n");
        Type("bob", "s3cret");
        LoginButton()->click();
        Settle();
        QVERIFY(m_session->peer.Poll(5000) > 0);
        m_session->engine.Flush();
        m_session->engine.Flush();
        // The spies are created after the engine has reported but before processEvents, so they
        // count the delivery that happens with no dialog left.
        QSignalSpy failed(&m_session->bridge, &SessionBridge::loginFailed);
        QSignalSpy succeeded(&m_session->bridge, &SessionBridge::loginSucceeded);

        m_dlg.reset();
        QCoreApplication::processEvents();
        // The results were delivered, to no dialog.
        QCOMPARE(failed.count() + succeeded.count(), 1);
        QCOMPARE(m_messages, QStringList());
        QCOMPARE(m_mainPanels, 0);
        QVERIFY(test::ReadFile(SettingsFile()).find("PASSWORD") == std::string::npos);
    }

    void closingTheDialogStopsTheLogin()
    {
        // Silent keeps the login pending, so reject must stop both the timer and the engine
        // itself.
        m_session->peer.SetLoginMode(ProtocolPeer::LoginMode::Silent);
        Open("USER_NAME=bob\n");
        Type("bob", "s3cret");
        LoginButton()->click();
        Settle();
        QCOMPARE(EngineState(), SessionState::LoggingIn);
        m_dlg->reject();
        QVERIFY(!m_dlg->VerdictTimer().isActive());
        Settle();
        QCOMPARE(EngineState(), SessionState::Stopped);
    }

    void automaticLoginTicksSavePassword()
    {
        Open("USER_NAME=bob\n");
        auto* savePassword = Find<QCheckBox>("1021");
        auto* autoLogin = Find<QCheckBox>("1003");
        QVERIFY(!savePassword->isChecked());
        // Ticking automatic login also ticks the save box. The two checks after it show the link
        // works in that one direction only.
        test::Click(autoLogin);
        QVERIFY(autoLogin->isChecked());
        QVERIFY(savePassword->isChecked());
        // Clearing "记住密码" leaves the automatic login alone.
        test::Click(savePassword);
        QVERIFY(!savePassword->isChecked());
        QVERIFY(autoLogin->isChecked());
        // Clearing the automatic login ticks nothing.
        test::Click(autoLogin);
        QVERIFY(!autoLogin->isChecked());
        QVERIFY(!savePassword->isChecked());
    }

    void linksOpenTheirPages_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("page");
        QTest::newRow("register") << "1022"
                                  << "member/reg_login.php";
        QTest::newRow("find password") << "1023"
                                       << "member/sendmail.php";
    }

    void linksOpenTheirPages()
    {
        QFETCH(QString, id);
        QFETCH(QString, page);
        QList<QUrl> opened;
        // Records each requested URL instead of opening it. cleanup clears the opener again.
        CLoginDlg::SetUrlOpener([&opened](const QUrl& url) {
            opened << url;
            return true;
        });
        Open();
        test::Click(Find<QPushButton>(id.toLatin1().constData()));
        QCOMPARE(opened, QList<QUrl>{QUrl(kDeadBase + page)});
    }

    void serverSettingsButtonOpensTheirDialog()
    {
        Open();
        bool seen = false;
        // QVERIFY(seen) follows the click without any event processing, so this zero timer fires
        // inside the loop the settings dialog runs during the click. Rejecting the dialog ends
        // that loop and lets the click return.
        QTimer::singleShot(0, m_dlg.get(), [&seen] {
            auto* dialog = qobject_cast<CServerSettingDlg*>(QApplication::activeModalWidget());
            seen = dialog != nullptr;
            if (dialog)
                dialog->reject();
        });
        Find<QPushButton>("1018")->click();
        QVERIFY(seen);
    }

    void bannerComesFromTheWebSite_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("kept");
        // Columns are the served response, whether the picture replaces the built-in banner, and
        // whether login.bmp stays in the directory.
        QTest::newRow("bmp") << HttpResponse("200 OK", Encoded(ServedBanner(), "BMP")) << true
                             << true;
        QTest::newRow("png") << HttpResponse("200 OK", Encoded(ServedBanner(), "PNG")) << true
                             << true;
        QTest::newRow("twice the size")
            << HttpResponse("200 OK", Encoded(ServedBanner(2), "BMP")) << true << true;
        QTest::newRow("not found")
            << HttpResponse("404 Not Found", "no such file") << false << false;
        QTest::newRow("server error")
            << HttpResponse("500 Internal Server Error", "oops") << false << false;
        // A whole transfer that is no picture is kept, and not shown.
        QTest::newRow("not a picture")
            << HttpResponse("200 OK", "<html>hello</html>") << false << true;
        // Only the first 500 bytes of the BMP arrive, so the transfer is incomplete. Nothing may
        // be shown or kept.
        QTest::newRow("cut short")
            << HttpResponse("200 OK", Encoded(ServedBanner(), "BMP").left(500), 5000) << false
            << false;
        // An empty body is neither shown nor kept.
        QTest::newRow("empty") << HttpResponse("200 OK", "") << false << false;
    }

    void bannerComesFromTheWebSite()
    {
        QFETCH(QByteArray, response);
        QFETCH(bool, shown);
        QFETCH(bool, kept);
        LoopbackHttpServer server;
        server.Route("/image/login.bmp", response);
        Open({}, server.Url("/"));
        // Waits up to 30 s for the download worker to finish, then delivers its result to the
        // label.
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->BannerWorkerDone(), 30000);
        QCoreApplication::processEvents();

        // Exactly one request, for image/login.bmp under the base.
        QCOMPARE(server.Requests(), QStringList{"GET /image/login.bmp HTTP/1.1"});
        const QImage picture = Shown(Find<QLabel>("1020"));
        // The shown pixmap always has the banner size, whatever size was served.
        QCOMPARE(picture.size(), QSize(CLoginDlg::kBannerWidth, CLoginDlg::kBannerHeight));
        if (shown) {
            // Another size is stretched over the place: the corner block shrinks with it.
            QCOMPARE(QColor(picture.pixel(3, 3)), QColor(Qt::white));
            QCOMPARE(QColor(picture.pixel(20, 20)), QColor(200, 0, 200));
            // A point far from the corner, so the whole picture is checked as stretched, not only
            // the block.
            QCOMPARE(QColor(picture.pixel(300, 70)), QColor(200, 0, 200));
        } else {
            // Anything not shown leaves exactly the built-in banner.
            QCOMPARE(picture,
                     CLoginDlg::BuiltInBanner().toImage().convertToFormat(QImage::Format_RGB32));
        }
        QCOMPARE(m_messages, QStringList());
        // Nothing half-written stays beside the banner.
        QCOMPARE(OtherFiles(), kept ? QStringList{"login.bmp"} : QStringList());
    }

    void noWebSiteKeepsTheBuiltInBanner()
    {
        // With nothing listening, the worker ends without a file and the built-in banner stays.
        Open({}, kDeadBase);
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->BannerWorkerDone(), 30000);
        QCoreApplication::processEvents();
        QCOMPARE(Shown(Find<QLabel>("1020")),
                 CLoginDlg::BuiltInBanner().toImage().convertToFormat(QImage::Format_RGB32));
        QCOMPARE(m_messages, QStringList());
        QVERIFY(!test::FileExists(BannerFile().toStdString()));
    }

    void closingDuringTheDownloadLeavesNoFile()
    {
        const QByteArray body = Encoded(ServedBanner(), "BMP");
        LoopbackHttpServer server;
        // Only 200 bytes of the body are sent while the transfer stays open, so the worker is
        // still busy when the dialog is destroyed, as the BannerWorkerDone check confirms.
        server.Hold("/image/login.bmp", HttpResponse("200 OK", body.left(200), body.size()));
        Open({}, server.Url("/"));
        QTRY_COMPARE_WITH_TIMEOUT(server.Requests().size(), 1, 30000);
        QVERIFY(!m_dlg->BannerWorkerDone());
        // Destroying the dialog mid-download must leave no partial banner file behind.
        m_dlg.reset();
        QCOMPARE(OtherFiles(), QStringList());
    }
};

// Creates the application object and runs each private slot as a test, with init before and
// cleanup after each one.
QTEST_MAIN(LoginDlgTest)
#include "LoginDlgTest.moc"
