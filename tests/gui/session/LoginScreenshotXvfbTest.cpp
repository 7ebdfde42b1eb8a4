// Renders the login dialog with its skin under a real X server with a CJK font, as a PNG
// file in the build tree for a person to look at.
#include "app/SessionBridge.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CLoginDlg.h"

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QSet>
#include <QtTest>

class LoginScreenshotXvfbTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        SkinEngine::Instance().Init("QelClient");
        QVERIFY(SkinEngine::Instance().LoadSkin());
    }

    void loginDialog()
    {
        test::TempDir dir;
        ClientSettings settings(dir.File("qelclient.dat"));
        settings.SetUserName("alice.ddns");
        Logger log(dir.File("qelclient.log"));
        // Never started: the dialog only shows itself here.
        DynamicDns engine(settings, log, Clock::System());
        SessionBridge bridge(engine);
        SkinEngine::Instance().SetDefaultDialogSkin("DialogLogin");
        // Nothing listens on port 1: the built-in banner stays.
        CLoginDlg dialog(
            bridge, settings, [] {}, nullptr, QStringLiteral("http://127.0.0.1:1/"),
            QString::fromStdString(dir.File("login.bmp")));
        QCOMPARE(dialog.findChild<QLineEdit*>("1000")->text(), QStringLiteral("alice.ddns"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.BannerWorkerDone(), 30000);
        QCoreApplication::processEvents();

        QDir().mkpath(QEL_SCREENSHOT_DIR);
        const QString path = QStringLiteral(QEL_SCREENSHOT_DIR "/login.png");
        QVERIFY(dialog.grab().save(path));
        QVERIFY(test::LooksDrawn(QImage(path)));
    }
};

QTEST_MAIN(LoginScreenshotXvfbTest)
#include "LoginScreenshotXvfbTest.moc"
