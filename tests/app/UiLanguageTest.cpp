// The windows in the language the environment asks for, built as the client builds them:
// the application from the windowed front, then each dialog and the tray menus. ctest
// runs this program once per environment and names the language it expects.
#include "app/UiLanguage.h"
#include "app/ControlWindow.h"
#include "app/GuiFront.h"
#include "app/QtExecutor.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/OnlineSession.h"
#include "tests/support/Screenshot.h"
#include "ui/kit/CoreText.h"
#include "ui/session/CAboutDlg.h"
#include "ui/session/CDomainListWnd.h"
#include "ui/session/CInputPswDlg.h"
#include "ui/session/CLogDlg.h"
#include "ui/session/CLoginDlg.h"
#include "ui/session/CMainDlg.h"
#include "ui/session/CServerSettingDlg.h"
#include "ui/tools/CIpMonitorDlg.h"
#include "ui/tools/CPingDlg.h"
#include "ui/tools/CRouteTraceDlg.h"
#include "ui/update/CNewVerDlg.h"
#include "ui/update/CUpgradeDlg.h"
#include "ui/upnp/CUpnpSettingDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>
#include <functional>

namespace {

// Only the exact value "en" selects the English checks. Any other value, or an unset variable,
// makes every test here expect the Chinese source texts.
bool English()
{
    return qgetenv("QEL_EXPECT_LANG") == "en";
}

// Matches a Han ideograph, CJK punctuation (U+3000 to U+303F) or a full-width form (U+FF00 to
// U+FFEF). A full-width colon alone is therefore enough to fail the English check, even with no
// Han character in the text.
bool HasCjk(const QString& text)
{
    // Static, so the pattern is compiled once and reused on every call.
    static const QRegularExpression cjk(
        QStringLiteral("[\\p{Han}\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}]"));
    return text.contains(cjk);
}

// Appends each action's text and tooltip, then recurses into its submenu, so items nested at any
// depth are collected. Empty texts, such as those of separators, are kept here: ShownTexts drops
// them afterwards, but TrayTexts does not, and HasCjk passes an empty string.
void AddMenu(const QMenu* menu, QStringList& texts)
{
    for (const QAction* action : menu->actions()) {
        texts << action->text() << action->toolTip();
        if (action->menu())
            AddMenu(action->menu(), texts);
    }
}

// Every text a window shows of its own: titles, labels, buttons, boxes, combo items,
// headers, tips and placeholders. Typed text and data views (the log's contents) are
// left out: they are the user's or the server's.
QStringList ShownTexts(QWidget* window)
{
    // The title is taken first; the loop below adds the tips and texts of the window itself and of
    // all its descendants.
    QStringList texts{window->windowTitle()};
    // findChildren searches recursively but leaves out the window itself, so it is prepended to
    // have its own tips checked too.
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.prepend(window);
    for (QWidget* widget : widgets) {
        // Every widget adds three tip texts. Most are empty and are removed at the end.
        texts << widget->toolTip() << widget->statusTip() << widget->whatsThis();
        if (auto* label = qobject_cast<QLabel*>(widget))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            texts << button->text();
        if (auto* box = qobject_cast<QGroupBox*>(widget))
            texts << box->title();
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            texts << edit->placeholderText();
        // Only the item texts are taken, not an editable combo's current text, since that belongs
        // to the user.
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        }
        if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
            for (int column = 0; column < tree->columnCount(); ++column)
                texts << tree->headerItem()->text(column);
        }
        // A column with no header item set gives a null pointer and is skipped, so Qt's default
        // numbered headers are not counted.
        if (auto* table = qobject_cast<QTableWidget*>(widget)) {
            for (int column = 0; column < table->columnCount(); ++column)
                if (const QTableWidgetItem* item = table->horizontalHeaderItem(column))
                    texts << item->text();
        }
        // Menus created as children of the window, not only menu bars, are walked with all their
        // submenus.
        if (auto* menu = qobject_cast<QMenu*>(widget))
            AddMenu(menu, texts);
    }
    // With the empty strings gone, a window that shows no text of its own gives an empty list,
    // which everyWindowAndMenuSpeaksTheLanguage reports as a failure.
    texts.removeAll(QString());
    return texts;
}

} // namespace

// init gives each test function a freshly logged-in session and a control window built on it, and
// cleanup destroys them again, so no language or lock state carries from one test to the next.
class UiLanguageTest : public QObject
{
    Q_OBJECT

private:
    // Owns the settings, bridge, engine and directory that the windows use. It must outlive
    // m_window, which is built from its engine and settings.
    std::unique_ptr<test::OnlineSession> m_session;
    // Passed to the ControlWindow constructor; declared before m_window, so it is destroyed after
    // m_window.
    QtExecutor m_executor;
    std::unique_ptr<ControlWindow> m_window;
    // Filled by MessageCapture while one is alive, one entry per message box, in the "title|text"
    // form that messagesSpeakTheLanguage_data expects.
    QStringList m_messages;

    // The windows the client opens, each built as the client builds it.
    std::vector<std::pair<QString, std::function<std::unique_ptr<QWidget>()>>> Windows()
    {
        // The factories below capture these references into m_session. They must therefore be
        // called within the same test, before cleanup resets the session.
        auto& settings = m_session->settings;
        auto& bridge = m_session->bridge;
        // This is the file that everyWindowAndMenuSpeaksTheLanguage writes before the log dialog
        // is built. It is captured by value below because the local goes out of scope.
        const QString logPath = QString::fromStdString(m_session->dir.File("qelclient.log"));
        return {
            {"login", [&] { return std::make_unique<CLoginDlg>(bridge, settings, [] {}); }},
            {"main panel", [&] { return std::make_unique<CMainDlg>(bridge, settings, [] {}); }},
            {"server settings", [&] { return std::make_unique<CServerSettingDlg>(settings); }},
            {"upnp settings", [&] { return std::make_unique<CUpnpSettingDlg>(settings); }},
            {"log", [logPath] { return std::make_unique<CLogDlg>(logPath); }},
            {"about", [] { return std::make_unique<CAboutDlg>(); }},
            {"unlock", [] { return std::make_unique<CInputPswDlg>(); }},
            {"ip monitor", [] { return std::make_unique<CIpMonitorDlg>(); }},
            {"ping", [] { return std::make_unique<CPingDlg>(); }},
            {"route trace", [] { return std::make_unique<CRouteTraceDlg>(); }},
            {"new version", [] { return std::make_unique<CNewVerDlg>(); }},
            {"upgrade", [] { return std::make_unique<CUpgradeDlg>(); }},
        };
    }

    // Locking goes through m_window and is not undone here, so a later unlocked listing would
    // still see the locked menu. The test therefore asks for the unlocked menu first.
    QStringList TrayTexts(bool locked)
    {
        if (locked)
            m_window->OnCommand(Command::Lock);
        QStringList texts;
        // The menu returned by BuildTrayMenu is destroyed at the end of this statement, after its
        // texts have been copied out.
        AddMenu(m_window->BuildTrayMenu().get(), texts);
        return texts;
    }

private Q_SLOTS:
    // If the login fails, QVERIFY fails init and QtTest skips the test function, so no window is
    // ever built on a session that is not logged in.
    void init()
    {
        m_session = std::make_unique<test::OnlineSession>();
        QVERIFY(m_session->LogIn());
        m_window = std::make_unique<ControlWindow>(m_session->engine, m_session->settings,
                                                   m_executor, [] {});
    }

    // The window is reset before the session because it was built from the session's engine and
    // settings.
    void cleanup()
    {
        m_window.reset();
        m_session.reset();
    }

    // Checks two separate things. UiLanguage must report the language that ctest named, and the
    // translator that GuiFront installed in main must match it: the source string in context
    // ControlWindow comes back as "Exit" only in an English run, and unchanged otherwise.
    void theEnvironmentPicksTheLanguage()
    {
        const UiLanguage::Language expected =
            English() ? UiLanguage::Language::English : UiLanguage::Language::Chinese;
        QCOMPARE(UiLanguage::Current(), expected);
        // The front has installed the translator, or none.
        QCOMPARE(QCoreApplication::translate("ControlWindow", "退 出"),
                 English() ? QStringLiteral("Exit") : QStringLiteral("退 出"));
    }

    // An override of "en" or "zh" wins over the locale. Without an override, zh_CN and zh_TW give
    // Chinese, while en_US, de_DE and C give English. An unrecognised override such as "fr" with a
    // Chinese locale still gives Chinese.
    void overrideAndLocale_data()
    {
        QTest::addColumn<QByteArray>("override");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("english");
        QTest::newRow("Chinese locale") << QByteArray() << "zh_CN" << false;
        QTest::newRow("Taiwanese locale") << QByteArray() << "zh_TW" << false;
        QTest::newRow("US locale") << QByteArray() << "en_US" << true;
        QTest::newRow("German locale") << QByteArray() << "de_DE" << true;
        QTest::newRow("C locale") << QByteArray() << "C" << true;
        QTest::newRow("en over Chinese") << QByteArray("en") << "zh_CN" << true;
        QTest::newRow("zh over US") << QByteArray("zh") << "en_US" << false;
        QTest::newRow("unknown override") << QByteArray("fr") << "zh_CN" << false;
    }

    // Choose is called with explicit arguments and never reads the environment, so these rows pass
    // the same way in every ctest run.
    void overrideAndLocale()
    {
        QFETCH(QByteArray, override);
        QFETCH(QString, locale);
        QFETCH(bool, english);
        QCOMPARE(UiLanguage::Choose(override, QLocale(locale)) == UiLanguage::Language::English,
                 english);
    }

    // Gathers the shown texts of every window, of both tray menus and of the domain list's
    // computed texts. In English none of them may contain CJK; in Chinese, selected source strings
    // must appear exactly.
    void everyWindowAndMenuSpeaksTheLanguage()
    {
        // A log line in Chinese: the log viewer shows it as it is, in every language.
        const std::string logLine = "2024-06-15 09:00:00:INFO:登录成功";
        // The line must be on disk before the log window is built, since the check below expects
        // it in the view straight after construction. ShownTexts ignores QPlainTextEdit contents,
        // so this Chinese line does not fail the English run.
        std::ofstream(m_session->dir.File("qelclient.log")) << logLine << "\n";

        // Keyed by window name; QMap iterates in key order, so failures are reported in a stable
        // order.
        QMap<QString, QStringList> shown;
        for (const auto& [name, make] : Windows()) {
            // Each window is built, read and destroyed within one iteration, so only one exists at
            // a time.
            const std::unique_ptr<QWidget> window = make();
            shown[name] = ShownTexts(window.get());
            if (name == "log") {
                const auto* view = window->findChild<QPlainTextEdit*>();
                QVERIFY(view);
                QVERIFY(view->toPlainText().contains(QString::fromStdString(logLine)));
            }
        }
        shown["tray menu"] = TrayTexts(false);
        shown["locked tray menu"] = TrayTexts(true);

        // A fixed "now" makes the expiry and renewal texts depend only on the domain values below.
        const QDateTime now(QDate(2024, 6, 15), QTime(9, 0));
        QStringList& domains = shown["domain list"];
        // Three differing DomainInfo values, so that several branches of the expiry, renewal and
        // permission texts are reached. Each permission text is taken for both boolean arguments.
        for (const DomainInfo& domain :
             std::vector<DomainInfo>{{"a.example", 0, "", "", true},
                                     {"b.example", 1, "", "2024-05-01", false},
                                     {"c.example", 1, "pc-2", "2024-06-27", true}}) {
            // ExpiryLines gives a first line and an optional second one. The second is added only
            // when it is present.
            const CDomainListWnd::ExpiryText lines = CDomainListWnd::ExpiryLines(domain, now);
            domains << lines.first.text << CDomainListWnd::RenewalText(domain, now)
                    << CDomainListWnd::PermissionText(domain, true).text
                    << CDomainListWnd::PermissionText(domain, false).text;
            if (lines.second)
                domains << lines.second->text;
        }

        // Every window and menu must contribute at least one text. In English, each text is also
        // checked for CJK, and a failure message names the window and the offending text.
        for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
            QVERIFY2(!it.value().isEmpty(), qPrintable(it.key()));
            for (const QString& text : it.value()) {
                if (English())
                    QVERIFY2(!HasCjk(text), qPrintable(it.key() + ": " + text));
            }
        }
        // The remaining checks use the Chinese source strings, which only appear untranslated in a
        // Chinese run.
        if (English())
            return;
        // The source texts, exactly.
        const std::pair<const char*, const char*> expected[] = {
            {"tray menu", "打开主面板"},
            {"tray menu", "退 出"},
            {"tray menu", "登陆后显示主面板"},
            {"locked tray menu", "解除客户端锁定"},
            {"login", "登录"},
            {"login", "记住密码"},
            {"main panel", "动态域名主面板"},
            {"server settings", "服务器设置"},
            {"route trace", "跟  踪"},
            {"domain list", "免费域名"},
        };
        // shown[window] inserts an empty list for a name that was never gathered, so a misspelled
        // window name fails the contains check instead of being skipped.
        for (const auto& [window, text] : expected)
            QVERIFY2(shown[window].contains(QString::fromUtf8(text)), text);
    }

    void everyTextFitsItsWidget()
    {
        // A window that asks before it closes gets its answer at once.
        MessageCapture capture(m_messages);
        for (const auto& [name, make] : Windows()) {
            const std::unique_ptr<QWidget> window = make();
            // The window is shown and the test waits for it to be exposed, so its layout and
            // geometry are final before ClippedTexts measures it.
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            // Every text that does not fit its widget ends up in this list; the failure message
            // names the window and joins the clipped texts.
            const QStringList clipped = test::ClippedTexts(window.get());
            QVERIFY2(clipped.isEmpty(), qPrintable(name + ": " + clipped.join("; ")));
            // Hidden before it is destroyed at the end of the iteration, so windows are checked
            // one at a time.
            window->hide();
        }
    }

    // Each row names a window from Windows() and the one message it must raise, as "title|text",
    // in both languages.
    void messagesSpeakTheLanguage_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("chinese");
        QTest::addColumn<QString>("english");
        QTest::newRow("login without a user") << "login"
                                              << "错误|用户名不能为空"
                                              << "Error|Enter a user name.";
        QTest::newRow("settings without server 1") << "server settings"
                                                   << "提示|服务器1不能为空"
                                                   << "Notice|Enter server 1.";
        QTest::newRow("ping without a target") << "ping"
                                               << "提示|目标地址不能为空"
                                               << "Notice|Enter a target address.";
        QTest::newRow("trace without a target") << "route trace"
                                                << "QelClient|请输入地址！"
                                                << "QelClient|Enter an address.";
    }

    // Each window refuses an empty entry with a message of its own.
    void messagesSpeakTheLanguage()
    {
        QFETCH(QString, window);
        QFETCH(QString, chinese);
        QFETCH(QString, english);
        MessageCapture capture(m_messages);
        // Pairs of object names: an entry field and the button to press. The first pair whose
        // field the dialog has is used. A field that is found without its button fails the test.
        const std::pair<const char*, const char*> emptyAndPress[] = {
            {"1000", "1"}, {"1012", "1"}, {"42029", "42029"}, {"42034", "42032"}};
        for (const auto& [name, make] : Windows()) {
            if (name != window)
                continue;
            const std::unique_ptr<QWidget> dialog = make();
            for (const auto& [field, button] : emptyAndPress) {
                // Looked up by objectName, so a pair whose field this dialog lacks is skipped.
                auto* entry = dialog->findChild<QWidget*>(field);
                if (!entry)
                    continue;
                // A line edit and an editable combo are emptied in their own ways; the entry can
                // be either kind.
                if (auto* edit = qobject_cast<QLineEdit*>(entry))
                    edit->clear();
                if (auto* combo = qobject_cast<QComboBox*>(entry))
                    combo->setEditText(QString());
                auto* press = dialog->findChild<QAbstractButton*>(button);
                QVERIFY(press);
                press->click();
                // Only one button is pressed per dialog, so exactly one message is expected.
                break;
            }
        }
        // Exactly one message must have been captured, in the language of this run; a second
        // message or none at all fails the comparison.
        QCOMPARE(m_messages, QStringList{English() ? english : chinese});
    }

    // Engine texts with a known pattern are translated into English, carrying over the variable
    // parts: the route trace row keeps its address, byte count and time. A server refusal and a
    // domain name are data and must come back unchanged in both languages.
    void coreTextsAreTranslatedAndDataIsNot_data()
    {
        QTest::addColumn<QString>("core");
        QTest::addColumn<QString>("english");
        QTest::newRow("service") << "安装服务成功"
                                 << "The service is installed.";
        QTest::newRow("route trace reply") << "接收到192.0.2.1  32字节响应数据,响应时间:7ms."
                                           << "Reply from 192.0.2.1: 32 bytes, time 7 ms";
        QTest::newRow("monitor start") << "IP数据包监视开始，监视时间为30秒"
                                       << "IP packet capture started for 30 seconds";
        QTest::newRow("server refusal") << "用户名或密码错误"
                                        << "用户名或密码错误";
        QTest::newRow("domain") << "home.alice.example"
                                << "home.alice.example";
    }

    void coreTextsAreTranslatedAndDataIsNot()
    {
        QFETCH(QString, core);
        QFETCH(QString, english);
        // In a Chinese run, every row must come back exactly as it went in.
        QCOMPARE(CoreText::Translate(core.toStdString()), English() ? english : core);
    }
};

int main(int argc, char** argv)
{
    // The front sets up the application as the client does, and per theEnvironmentPicksTheLanguage
    // it also installs the translator. This happens before the test object exists, so every window
    // is built in the chosen language.
    GuiFront front;
    // The executor is kept in a local, so it lives until qExec returns.
    const auto executor = front.CreateExecutor(argc, argv);
    front.LoadSkin();
    UiLanguageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "UiLanguageTest.moc"
