// Renders the server settings dialog and the tray menu under a real X server with a CJK
// font, as PNG files in the build tree for a person to look at; then the login dialog,
// the main panel and the tray menu in each language the client speaks.
#include "app/ControlWindow.h"
#include "app/QtExecutor.h"
#include "app/UiLanguage.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/OnlineSession.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "ui/kit/SkinEngine.h"
#include "ui/session/CDomainListWnd.h"
#include "ui/session/CLoginDlg.h"
#include "ui/session/CMainDlg.h"
#include "ui/session/CServerSettingDlg.h"

#include <QDir>
#include <QImage>
#include <QMenu>
#include <QSet>
#include <QtTest>

namespace {

// The windows built while it lives speak the language, as after the client's start.
class LanguageScope
{
public:
    // "en" picks English and any other name picks Chinese.
    explicit LanguageScope(const QString& name)
        : m_translator(UiLanguage::Load(name == "en" ? UiLanguage::Language::English
                                                     : UiLanguage::Language::Chinese))
    {
        // Load can return null, and then nothing is installed and the windows keep their
        // untranslated text.
        if (m_translator)
            QCoreApplication::installTranslator(m_translator.get());
    }
    // Declared first in each test, the scope outlives the windows built after it and removes its
    // translator only once they are gone, so the next row starts clean.
    ~LanguageScope()
    {
        if (m_translator)
            QCoreApplication::removeTranslator(m_translator.get());
    }
    // Copying is deleted so each translator is installed and removed exactly once.
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::unique_ptr<QTranslator> m_translator;
};

// The same rows feed every test that runs once per language.
void AddLanguages()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("zh") << "zh";
    QTest::newRow("en") << "en";
}

} // namespace

class TrayScreenshotXvfbTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The skin is loaded once, before any test builds a window that draws with it.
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
        // The check reads back the saved file, so it judges what was actually written.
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
        // The menu is built and shown on its own, without creating the window or its tray icon.
        const auto menu = window.BuildTrayMenu();
        menu->popup(QPoint(40, 40));
        QVERIFY(QTest::qWaitForWindowExposed(menu.get()));
        const QString path = test::SaveScreenshot(menu.get(), "tray-menu.png");
        QVERIFY(test::LooksDrawn(QImage(path)));
        menu->close();
    }

    void loginDialogInEachLanguage_data() { AddLanguages(); }
    void loginDialogInEachLanguage()
    {
        QFETCH(QString, language);
        const LanguageScope scope(language);
        test::OnlineSession session;
        session.settings.SetUserName("alice.ddns");
        SkinEngine::Instance().SetDefaultDialogSkin("DialogLogin");
        // Nothing listens on port 1: the built-in banner stays.
        CLoginDlg dialog(
            session.bridge, session.settings, [] {}, nullptr, QStringLiteral("http://127.0.0.1:1/"),
            QString::fromStdString(session.dir.File("login.bmp")));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The banner worker tries a port where nothing listens; wait up to 30000 ms for it to give
        // up, then run events so its outcome is applied before the width is measured.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.BannerWorkerDone(), 30000);
        QCoreApplication::processEvents();
        // The banner spans the whole dialog: no text widens it.
        QCOMPARE(dialog.width(), CLoginDlg::kBannerWidth);
        const QStringList clipped = test::ClippedTexts(&dialog);
        // Any text cut short by its widget fails the row, and the message lists every clipped
        // text.
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("; ")));
        const QString path = test::SaveScreenshot(&dialog, "login-" + language + ".png");
        QVERIFY(test::LooksDrawn(QImage(path)));
        SkinEngine::Instance().SetDefaultDialogSkin("Dialog");
    }

    void mainPanelInEachLanguage_data() { AddLanguages(); }
    void mainPanelInEachLanguage()
    {
        QFETCH(QString, language);
        const LanguageScope scope(language);
        test::OnlineSession session;
        QVERIFY(session.LogIn());
        CMainDlg panel(session.bridge, session.settings, [] {});
        // A fixed clock makes any times the list shows the same in every run's screenshot.
        panel.ListView()->SetClock([] { return QDateTime(QDate(2024, 6, 15), QTime(9, 0)); });
        panel.RefreshDisplay();
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        const QStringList clipped = test::ClippedTexts(&panel);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("; ")));
        const QString path = test::SaveScreenshot(&panel, "main-panel-" + language + ".png");
        QVERIFY(test::LooksDrawn(QImage(path)));
    }

    void trayMenuInEachLanguage_data() { AddLanguages(); }
    void trayMenuInEachLanguage()
    {
        QFETCH(QString, language);
        const LanguageScope scope(language);
        test::OnlineSession session;
        QVERIFY(session.LogIn());
        QtExecutor executor;
        ControlWindow window(session.engine, session.settings, executor, [] {});
        const auto menu = window.BuildTrayMenu();
        menu->popup(QPoint(40, 40));
        QVERIFY(QTest::qWaitForWindowExposed(menu.get()));
        // The tools sub-menu open beside it: the longest English texts are there.
        QAction* toolsItem = nullptr;
        for (QAction* action : menu->actions())
            if (action->menu() && action->menu()->actions().first()->data() == Command::IpMonitor)
                toolsItem = action;
        QVERIFY(toolsItem);
        QMenu* tools = toolsItem->menu();
        // Marking its item active shows the parent menu with that entry highlighted, and the
        // sub-menu opens 100 px below the parent's top-right corner.
        menu->setActiveAction(toolsItem);
        tools->popup(menu->geometry().topRight() + QPoint(0, 100));
        QVERIFY(QTest::qWaitForWindowExposed(tools));
        const QString path = test::SaveScreenshot(menu.get(), "tray-menu-" + language + ".png");
        QVERIFY(test::LooksDrawn(QImage(path)));
        // The tools screenshot is saved for a person to look at and is not checked.
        test::SaveScreenshot(tools, "tray-menu-tools-" + language + ".png");
        tools->close();
        menu->close();
    }
};

QTEST_MAIN(TrayScreenshotXvfbTest)
#include "TrayScreenshotXvfbTest.moc"
