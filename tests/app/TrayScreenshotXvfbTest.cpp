// Renders the server settings dialog and the tray menu under a real X server with a CJK
// font, as PNG files in the build tree for a person to look at.
#include "app/ControlWindow.h"
#include "app/QtExecutor.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CServerSettingDlg.h"

#include <QDir>
#include <QImage>
#include <QMenu>
#include <QSet>
#include <QtTest>

class TrayScreenshotXvfbTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        SkinEngine::Instance().Init("QelClient");
        QVERIFY(SkinEngine::Instance().LoadSkin());
    }

    void serverSettingsDialog()
    {
        test::TempDir dir;
        ClientSettings settings(dir.File("qelclient.dat"));
        settings.SetServer1("ddns1.example.net");
        CServerSettingDlg dialog(settings);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QString path = test::SaveScreenshot(&dialog, "server-settings.png");
        QVERIFY(test::LooksDrawn(QImage(path)));
    }

    void trayMenu()
    {
        test::TempDir dir;
        ClientSettings settings(dir.File("qelclient.dat"));
        Logger log(dir.File("qelclient.log"));
        DynamicDns engine(settings, log, Clock::System());
        QtExecutor executor;
        ControlWindow window(engine, settings, executor, [] {});
        const auto menu = window.BuildTrayMenu();
        menu->popup(QPoint(40, 40));
        QVERIFY(QTest::qWaitForWindowExposed(menu.get()));
        const QString path = test::SaveScreenshot(menu.get(), "tray-menu.png");
        QVERIFY(test::LooksDrawn(QImage(path)));
        menu->close();
    }
};

QTEST_MAIN(TrayScreenshotXvfbTest)
#include "TrayScreenshotXvfbTest.moc"
