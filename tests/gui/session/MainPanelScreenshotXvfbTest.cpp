// Renders the main panel, online with five domains, under a real X server with a CJK
// font, as a PNG file in the build tree for a person to look at.
#include "app/SessionBridge.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CDomainListWnd.h"
#include "ui/session/CMainDlg.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QSet>
#include <QtTest>

class MainPanelScreenshotXvfbTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The skin must be initialised and loaded before any panel is built, so the panel is drawn
        // with it.
        SkinEngine::Instance().Init("QelClient");
        QVERIFY(SkinEngine::Instance().LoadSkin());
    }

    void mainPanelWithFiveDomains()
    {
        test::TempDir dir;
        // Settings, log and clock are kept in a temporary directory. Two of the reply's five
        // domains are stored locally.
        ClientSettings settings(dir.File("qelclient.dat"));
        settings.SetDomains({"home.alice.example", "nas.alice.example"});
        Logger log(dir.File("qelclient.log"));
        ManualClock clock;
        ProtocolPeer peer;
        QVERIFY(peer.Open("127.0.0.1"));
        ProtocolPeer::Reply reply;
        reply.server1 = reply.server2 = "127.0.0.1";
        reply.egress = "203.0.113.7"; // only shown, never contacted
        reply.domains = {{"cam.alice.example", 1, "", "2024-05-01", false},
                         {"alice.free.example", 0, "", "", true},
                         {"nas.alice.example", 1, "pc-2", "2024-06-27", true},
                         {"blog.alice.example", 3, "", "2026-01-10", false},
                         {"home.alice.example", 2, "", "2025-03-01", true}};
        peer.SetReply(reply);

        // The engine is given the settings, the log and a manual clock, so no real time passes for
        // it.
        DynamicDns engine(settings, log, clock);
        QVERIFY(engine.Start());
        LoginRequest request;
        request.userName = "alice";
        engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                           peer.MainPort(), peer.AssPort()});
        // The flush, peer answer and two flushes bring the session online before the panel exists.
        // The panel then shows it as online straight away.
        engine.Flush();
        QVERIFY(peer.Poll(2000) > 0);
        engine.Flush();
        engine.Flush();

        {
            // Bridge and panel live in this block, so they are destroyed before engine.Stop()
            // below.
            SessionBridge bridge(engine);
            // The login callback does nothing; a login is never started from this panel.
            CMainDlg panel(bridge, settings, [] {});
            // The list's clock is fixed to one moment, so any date-dependent drawing is the same
            // on every run.
            panel.ListView()->SetClock([] { return QDateTime(QDate(2024, 6, 15), QTime(9, 0)); });
            panel.RefreshDisplay();
            QCOMPARE(panel.findChild<QLabel*>("1009")->text(), QStringLiteral("正常"));
            panel.show();
            QVERIFY(QTest::qWaitForWindowExposed(&panel));
            // Five domains do not fit in the list, so a scroll bar must be shown.
            QVERIFY(panel.ListView()->ScrollBar()->isVisible());

            // QEL_SCREENSHOT_DIR is a compile-time string, created here if missing. Both images
            // are written there.
            QDir().mkpath(QEL_SCREENSHOT_DIR);
            const QString path = QStringLiteral(QEL_SCREENSHOT_DIR "/main-panel.png");
            QVERIFY(panel.grab().save(path));
            QVERIFY(test::LooksDrawn(QImage(path)));

            // The last page: the free domain at the bottom.
            panel.ListView()->ScrollBar()->setValue(1);
            // The second image is saved after scrolling, so both halves of the list end up on
            // disk.
            const QString scrolled = QStringLiteral(QEL_SCREENSHOT_DIR "/main-panel-scrolled.png");
            QVERIFY(panel.grab().save(scrolled));
            QVERIFY(test::LooksDrawn(QImage(scrolled)));
        }
        engine.Stop();
    }
};

QTEST_MAIN(MainPanelScreenshotXvfbTest)
#include "MainPanelScreenshotXvfbTest.moc"
