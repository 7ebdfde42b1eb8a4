// Renders the server settings dialog and the tray menu under a real X server with a CJK
// font, as PNG files in the build tree for a person to look at.
#include "app/ControlWindow.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"
#include "ui/CServerSettingDlg.h"
#include "ui/SkinEngine.h"

#include <QDir>
#include <QImage>
#include <QMenu>
#include <QSet>
#include <QtTest>

namespace {

// Not blank: many colours, and dark pixels where text was drawn.
bool LooksDrawn(const QImage& image)
{
    QSet<QRgb> colours;
    int dark = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = image.pixel(x, y);
            colours.insert(pixel);
            dark += qGray(pixel) < 100 ? 1 : 0;
        }
    }
    return colours.size() > 20 && dark > 50;
}

QString Save(QWidget* widget, const QString& name)
{
    QDir().mkpath(QEL_SCREENSHOT_DIR);
    const QString path = QStringLiteral(QEL_SCREENSHOT_DIR "/") + name;
    widget->grab().save(path);
    return path;
}

} // namespace

class AppScreenshotXvfbTest : public QObject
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
        const QString path = Save(&dialog, "server-settings.png");
        QVERIFY(LooksDrawn(QImage(path)));
    }

    void trayMenu()
    {
        test::TempDir dir;
        ClientSettings settings(dir.File("qelclient.dat"));
        Logger log(dir.File("qelclient.log"));
        DynamicDns engine(settings, log, Clock::System());
        ControlWindow window(engine, settings, [] {});
        const auto menu = window.BuildTrayMenu();
        menu->popup(QPoint(40, 40));
        QVERIFY(QTest::qWaitForWindowExposed(menu.get()));
        const QString path = Save(menu.get(), "tray-menu.png");
        QVERIFY(LooksDrawn(QImage(path)));
        menu->close();
    }
};

QTEST_MAIN(AppScreenshotXvfbTest)
#include "AppScreenshotXvfbTest.moc"
