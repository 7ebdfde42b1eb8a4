// The main panel on the offscreen platform, with a real engine against the protocol peer
// on loopback.
#include "app/SessionBridge.h"
#include "config/ProductInfo.h"
#include "ddns/DynamicDns.h"
#include "ddns/ServerMessage.h"
#include "tests/support/BridgedSessionFixture.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/ServerText.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"
#include "ui/kit/CHyperLink.h"
#include "ui/session/CDomainListWnd.h"
#include "ui/session/CMainDlg.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <optional>

class MainDlgTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::BridgedSessionFixture> m_session;
    int m_logins = 0;
    QStringList m_messages;
    std::optional<MessageCapture> m_capture;

    // What the application's login does: the stored account and domains, to the peer.
    void LoginWithStoredSettings()
    {
        // The count goes up before the login starts, so logins the panel starts through its
        // callback are counted as well as the test's own. Tests compare it right after a click to
        // show that the click started a login at once.
        ++m_logins;
        LoginRequest request;
        request.userName = "alice.ddns";
        // Each stored domain goes into the request with an empty second field. This lets a test
        // read a stored domain back out of the login the peer received.
        for (int i = 0; i < m_session->settings.GetDomainCount(); ++i)
            request.domains.push_back({m_session->settings.GetDomain(i), ""});
        // All four server addresses are loopback, so the engine reaches only the peer, on the
        // peer's two ports.
        const std::string self = "127.0.0.1";
        m_session->engine.StartLogin({request, self, self, self, self, m_session->peer.MainPort(),
                                      m_session->peer.AssPort()});
    }

    std::unique_ptr<CMainDlg> MakePanel()
    {
        // The panel's login callback runs the same login the test uses. A refresh or a domain
        // grant clicked on the panel therefore reaches the peer and raises m_logins.
        return std::make_unique<CMainDlg>(m_session->bridge, m_session->settings,
                                          [this] { LoginWithStoredSettings(); });
    }

    // Runs what the engine has been given, then what it posted to this thread.
    void Settle()
    {
        // Flushing twice also runs work queued while the first flush ran. processEvents then
        // delivers what the engine posted to this thread to the bridge and the panel.
        m_session->engine.Flush();
        m_session->engine.Flush();
        QCoreApplication::processEvents();
    }

    // The peer answers what the engine sent, and the answer is shown.
    void PeerAnswers()
    {
        // The peer must handle at least one message within 2000 ms. A failed QVERIFY here returns
        // only from this helper, so the caller's own checks are what stop the test.
        QVERIFY(m_session->peer.Poll(2000) > 0);
        Settle();
    }

    // Logs in, lets the engine send, lets the peer answer, and then asks the engine directly
    // whether the session is online. This way a panel created afterwards starts from an online
    // session.
    void GoOnline()
    {
        LoginWithStoredSettings();
        Settle();
        PeerAnswers();
        SessionStatus status;
        m_session->engine.QueryStatus(status);
        QCOMPARE(status.state, SessionState::Online);
    }

    // The session state is read from the label "1009"; tests compare it with the state texts the
    // panel shows.
    static QString State(CMainDlg& panel) { return test::Find<QLabel>(&panel, "1009")->text(); }

private Q_SLOTS:
    void init()
    {
        // Every test slot runs on the same test object, so the fixture, the peer's reply and the
        // login count are all rebuilt here before each test.
        m_session = std::make_unique<test::BridgedSessionFixture>();
        QVERIFY(m_session->Start());
        ProtocolPeer::Reply reply;
        reply.server1 = reply.server2 = "127.0.0.1";
        reply.egress = "127.0.0.1";
        // The peer answers every login with these three domains, listed in this order.
        // showsTheSessionAndItsDomains expects the panel to list them in a different order.
        reply.domains = {{"free.example", 0, "", "", true},
                         {"paid.example", 2, "", "2030-01-01", true},
                         {"gone.example", 1, "", "2020-01-01", false}};
        m_session->peer.SetReply(reply);
        m_logins = 0;
        // Message boxes shown during the test are captured into m_messages as "title|text" strings
        // instead of being opened.
        m_capture.emplace(m_messages);
    }

    void cleanup()
    {
        // The capture ends before the fixture is torn down, undoing init in the reverse order.
        m_capture.reset();
        m_session.reset();
    }

    void showsTheSessionAndItsDomains()
    {
        GoOnline();
        const auto panel = MakePanel();
        QCOMPARE(panel->GetTemplateId(), 129);
        QCOMPARE(panel->windowTitle(), QStringLiteral("动态域名主面板"));
        QCOMPARE(test::Find<QLabel>(panel.get(), "1007")->text(), QStringLiteral("alice.ddns"));
        QCOMPARE(test::Find<QLabel>(panel.get(), "1008")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(State(*panel), QStringLiteral("正常"));
        QCOMPARE(test::Find<QPushButton>(panel.get(), "1006")->text(), QStringLiteral("刷新"));

        // The list shows the reply's domains, ordered: levels first, the free one last.
        CDomainListWnd* list = panel->ListView();
        // The list's object name and geometry are fixed values that the panel's layout must
        // reproduce.
        QCOMPARE(list->objectName(), QStringLiteral("10000"));
        QCOMPARE(list->geometry(), QRect(16, 45, 504, 200));
        // The panel's status holds all three domains of the reply; entry 0 and entry 2 show the
        // order the panel applies.
        QCOMPARE(panel->Status().domains.size(), size_t(3));
        QCOMPARE(panel->Status().domains[0].name, std::string("paid.example"));
        QCOMPARE(panel->Status().domains[2].name, std::string("free.example"));

        const auto* mail = test::Find<CHyperLink>(panel.get(), "1038");
        const auto* site = test::Find<CHyperLink>(panel.get(), "1018");
        QCOMPARE(mail->text(), QStringLiteral("客服邮箱: support@varnek.example"));
        QCOMPARE(mail->Target(), QStringLiteral("mailto:support@varnek.example"));
        QCOMPARE(site->text(), QStringLiteral("Varnek公司网站"));
        QCOMPARE(site->Target(), QString::fromLatin1(ProductInfo::kWebBaseUrl));
        // Both links must share the same text colour and the same skin object and skin section
        // properties.
        for (const CHyperLink* link : {mail, site}) {
            QCOMPARE(link->TextColour(), QColor(225, 0, 0));
            QCOMPARE(link->property("skinObject").toString(), QStringLiteral("ButtonUrl"));
            QCOMPARE(link->property("skinSection").toString(), QStringLiteral("DialogLogin"));
        }
    }

    // The rows come from AddServerTextRows, and each supplies a "text" column used as the egress
    // address the peer reports.
    void egressShowsAsItIs_data() { AddServerTextRows(); }

    void egressShowsAsItIs()
    {
        QFETCH(QString, text);
        // This reply replaces the one from init before GoOnline, so the login's answer carries the
        // row's text and no domains.
        ProtocolPeer::Reply reply;
        reply.server1 = reply.server2 = "127.0.0.1";
        reply.egress = text.toStdString();
        m_session->peer.SetReply(reply);
        GoOnline();
        const auto panel = MakePanel();
        auto* egress = test::Find<QLabel>(panel.get(), "1008");
        QCOMPARE(egress->text(), text);
        // Plain text format makes the label show the server's text literally, even when it looks
        // like markup.
        QCOMPARE(egress->textFormat(), Qt::PlainText);
    }

    void refreshLogsInAgainAndFollowsTheSession()
    {
        GoOnline();
        const auto panel = MakePanel();
        QCOMPARE(State(*panel), QStringLiteral("正常"));

        QStringList shown;
        // A state is recorded only when it differs from the last one recorded, so repeated reads
        // of the same state collapse into one entry.
        const auto record = [&] {
            if (shown.isEmpty() || shown.last() != State(*panel))
                shown << State(*panel);
        };
        QTest::mouseClick(test::Find<QPushButton>(panel.get(), "1006"), Qt::LeftButton);
        // The click ran the panel's callback synchronously: this is the second login, after the
        // one from GoOnline.
        QCOMPARE(m_logins, 2);
        record();
        Settle();
        record();
        QCOMPARE(State(*panel), QStringLiteral("正在登录.."));
        PeerAnswers();
        record();
        QCOMPARE(State(*panel), QStringLiteral("正常"));
        // Whatever the engine had done by the click, the session was shown logging in
        // again and then online.
        QCOMPARE(shown.mid(shown.size() - 2), (QStringList{"正在登录..", "正常"}));
        // The peer received two login commands: the first from GoOnline and the second from the
        // refresh.
        QCOMPARE(m_session->peer.Of(CMD_LOGIN).size(), size_t(2));
    }

    void followsLogoutAndLoginsStartedElsewhere()
    {
        GoOnline();
        const auto panel = MakePanel();
        // The logout is posted to the engine directly, not through the panel, so the panel learns
        // of it only from the engine's report.
        m_session->engine.PostLogout();
        Settle();
        QCOMPARE(State(*panel), QStringLiteral("断开"));
        // A logout changes the shown state but keeps the domain list from the last reply.
        QVERIFY(panel->Status().domains.size() == 3); // the last reply's domains stay

        // A login the panel did not start: only the engine's report can tell it.
        LoginWithStoredSettings();
        // After Settle the panel already shows the logging-in text, before the peer has answered.
        Settle();
        QCOMPARE(State(*panel), QStringLiteral("正在登录.."));
        PeerAnswers();
        QCOMPARE(State(*panel), QStringLiteral("正常"));
    }

    // The engine has reported; the panel goes before the reports are delivered, and a
    // panel opened after it follows the session.
    void destroyingThePanelWithReportsQueuedIsSafe()
    {
        // The panel exists before the login, so the engine's reports are addressed to a live
        // panel.
        auto panel = MakePanel();
        LoginWithStoredSettings();
        // The sequence is flush, peer answer, then two flushes, with no processEvents. The
        // engine's reports stay queued for this thread.
        m_session->engine.Flush();
        QVERIFY(m_session->peer.Poll(2000) > 0);
        m_session->engine.Flush();
        m_session->engine.Flush();
        // The spies attach only after the reports are queued. Each still counts one signal, so the
        // signals are emitted when processEvents delivers them, which happens after the panel is
        // gone.
        QSignalSpy started(&m_session->bridge, &SessionBridge::loginStarted);
        QSignalSpy succeeded(&m_session->bridge, &SessionBridge::loginSucceeded);

        // The panel is destroyed while the login reports are still waiting in this thread's queue.
        panel.reset();
        QCoreApplication::processEvents();
        QCOMPARE(started.count(), 1);
        QCOMPARE(succeeded.count(), 1);

        // A new panel shows the online state at once, without any new report, so it reads the
        // session's state when it is built.
        panel = MakePanel();
        QCOMPARE(State(*panel), QStringLiteral("正常"));
        m_session->engine.PostLogout();
        Settle();
        QCOMPARE(State(*panel), QStringLiteral("断开"));
    }

    // With no stored domain, each of the two openings warns once, which gives two warnings. With
    // one stored domain there is no warning.
    void warnsOncePerOpeningWhenNoDomainIsAllowed_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<int>("warnings");
        QTest::newRow("none stored") << QStringList{} << 2;
        QTest::newRow("one stored") << QStringList{"paid.example"} << 0;
    }

    void warnsOncePerOpeningWhenNoDomainIsAllowed()
    {
        QFETCH(QStringList, stored);
        QFETCH(int, warnings);
        std::vector<std::string> domains;
        for (const QString& name : stored)
            domains.push_back(name.toStdString());
        m_session->settings.SetDomains(domains);
        // The panel is opened twice. In each opening the timer slot is called twice, which checks
        // that a panel warns no more than once.
        for (int opening = 0; opening < 2; ++opening) {
            const auto panel = MakePanel();
            // The panel's timer must already be running after construction: single-shot, 500 ms.
            auto* timer = panel->findChild<QTimer*>();
            QVERIFY(timer);
            QVERIFY(timer->isActive());
            QVERIFY(timer->isSingleShot());
            QCOMPARE(timer->interval(), 500);
            // The slot is called directly rather than waiting 500 ms. The second call must not add
            // another warning.
            panel->OnWarningTimer();
            panel->OnWarningTimer();
        }
        QStringList expected;
        for (int i = 0; i < warnings; ++i)
            expected << QStringLiteral("请注意！！！|请把需要在本机解析的域名改为允许状态。");
        QCOMPARE(m_messages, expected);
    }

    void grantingADomainLogsInAgain()
    {
        GoOnline();
        const auto panel = MakePanel();
        // paid.example: renewal 10001, permission 10002.
        QCOMPARE(panel->Status().domains[0].name, std::string("paid.example"));
        // Clicking the permission button runs the login callback, as the m_logins check just below
        // shows.
        QPushButton* check = test::Find<QPushButton>(panel.get(), "10002");
        QTest::mouseClick(check, Qt::LeftButton);
        QCOMPARE(m_logins, 2);
        Settle();
        PeerAnswers();
        // The peer records each login command it received, so the second entry is the login
        // started by the click.
        const auto logins = m_session->peer.Of(CMD_LOGIN);
        QCOMPARE(logins.size(), size_t(2));
        // The new login already carries the domain: it was stored before the login began.
        const std::string* domain = logins[1].fields.Find("Domain0");
        QVERIFY(domain);
        // Only one domain was stored, so the first domain field of the new login holds that name
        // followed by ';'.
        QCOMPARE(*domain, std::string("paid.example;"));
        QCOMPARE(State(*panel), QStringLiteral("正常"));
        // After the new login is answered, the list shows the granted domain as allowed.
        QVERIFY(panel->ListView()->IsAllowed("paid.example"));
    }
};

// QTEST_MAIN supplies main(). The .moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(MainDlgTest)
#include "MainDlgTest.moc"
