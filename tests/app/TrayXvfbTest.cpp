// The tray for real: an X server with a system tray (run by with-xvfb).
#include "app/ControlWindow.h"
#include "app/QtExecutor.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

class TrayXvfbTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void iconLivesInTheTrayAndFollowsTheSession()
    {
        // trayer takes the tray selection a moment after it starts.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);

        test::TempDir dir;
        ClientSettings settings(dir.File("qelclient.dat"));
        Logger log(dir.File("qelclient.log"));
        DynamicDns engine(settings, log, Clock::System());
        ProtocolPeer peer;
        // The peer listens on loopback before the engine starts, so the login below has somewhere
        // to go.
        QVERIFY(peer.Open("127.0.0.1"));
        QVERIFY(engine.Start());
        QtExecutor executor;
        ControlWindow window(engine, settings, executor, [] {});
        QVERIFY(window.Create());
        QVERIFY(window.TrayIcon());
        QVERIFY(window.TrayIcon()->isVisible());
        QCOMPARE(window.TrayIcon()->toolTip(), QString("QelClient - 断开"));
        // The offline icon's cache key, kept so the online icon can be shown to differ.
        const qint64 offlineKey = window.TrayIcon()->icon().cacheKey();

        LoginRequest request;
        request.userName = "alice.ddns";
        engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                           peer.MainPort(), peer.AssPort()});
        // The comma expression polls the peer once per retry, so the peer answers while the test
        // waits up to 10 s for the window to go online.
        QTRY_VERIFY_WITH_TIMEOUT((peer.Poll(), window.IsOnline()), 10000);
        QVERIFY(window.TrayIcon()->icon().cacheKey() != offlineKey);
        QTRY_COMPARE(window.TrayIcon()->toolTip(),
                     QString("QelClient - 正常 alice.ddns 127.0.0.1"));

        // The menu a right click brings up, shown for real and closed again.
        const auto menu = window.BuildTrayMenu();
        menu->popup(QPoint(100, 100));
        QTRY_VERIFY(menu->isVisible());
        // More than five actions shows the menu was filled and not left empty.
        QVERIFY(menu->actions().size() > 5);
        menu->close();

        engine.Logout();
        QTRY_VERIFY(!window.IsOnline());
        // Destroy takes the tray icon away, so TrayIcon is null after it.
        window.Destroy();
        QVERIFY(!window.TrayIcon());
        // The engine is stopped last, after the window that uses it has been destroyed.
        engine.Stop();
    }
};

QTEST_MAIN(TrayXvfbTest)
#include "TrayXvfbTest.moc"
