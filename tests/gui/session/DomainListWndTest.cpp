// The domain list on its own: a hand-made session, a fixed "now", a settings file in a
// temporary directory.
#include "config/ClientSettings.h"
#include "ddns/SessionStatus.h"
#include "tests/support/TestSupport.h"
#include "ui/session/CDomainListWnd.h"

#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <memory>

namespace {

// The fixed instant is given to the list through SetClock in init and passed straight to
// ExpiryLines, so every day count and colour below is computed against it and never against the
// machine's clock.
const QDateTime kNow(QDate(2024, 6, 15), QTime(12, 0, 0));

// "name:level:expiry" as the server would list it.
DomainInfo Parse(const QString& text)
{
    // QStringList::value returns an empty string for a missing field, so "a:1:" has an empty
    // expiry and "b:0:" gets level 0 because toInt of an empty string is 0.
    const QStringList parts = text.split(QLatin1Char(':'));
    DomainInfo domain;
    domain.name = parts.value(0).toStdString();
    domain.level = parts.value(1).toInt();
    domain.expiry = parts.value(2).toStdString();
    // Every parsed row resolves here by default; permissionTextsAndIcons overrides this to reach
    // the NotHere icon.
    domain.resolvesHere = true;
    return domain;
}

// Converts to the std::string vector that SetDomains takes, keeping order and duplicates, which
// withdrawSavesQuietly needs for its "every copy" row.
std::vector<std::string> Names(const QStringList& names)
{
    std::vector<std::string> list;
    for (const QString& name : names)
        list.push_back(name.toStdString());
    return list;
}

// Row buttons carry their numeric id as object name, so lookup is by decimal text; a null result
// is how the tests prove a button is absent.
QPushButton* Button(CDomainListWnd& list, int id)
{
    return list.findChild<QPushButton*>(QString::number(id));
}

} // namespace

class DomainListWndTest : public QObject
{
    Q_OBJECT

private:
    // Held through unique_ptr so init builds fresh objects for every row and cleanup can destroy
    // them in a chosen order.
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<ClientSettings> m_settings;
    std::unique_ptr<CDomainListWnd> m_list;
    // The list is given this object's address, and SetData reorders its domains vector in place,
    // so tests read the display order back from here.
    SessionStatus m_status;

    // Reads what ClientSettings wrote to disk, so tests check the saved allow-list and not only
    // in-memory state.
    std::string StoredFile() { return test::ReadFile(m_dir->File("qelclient.dat")); }

    // Each call replaces the whole data set; scrollingMovesTheButtons relies on a repeated call to
    // check that the scroll position resets.
    void Show(const std::vector<DomainInfo>& domains)
    {
        m_status.domains = domains;
        m_list->SetData(&m_status);
    }

private Q_SLOTS:
    // Runs before every test function and every data row, so no settings, files or buttons carry
    // over between rows.
    void init()
    {
        m_dir = std::make_unique<test::TempDir>();
        m_settings = std::make_unique<ClientSettings>(m_dir->File("qelclient.dat"));
        m_list = std::make_unique<CDomainListWnd>(*m_settings, nullptr);
        m_list->SetClock([] { return kNow; });
        m_list->resize(504, 200);
        // Shown so child buttons and the scroll bar report real visibility; isVisible is false for
        // children of a hidden widget.
        m_list->show();
        m_status = SessionStatus();
    }

    // Tears down in reverse: the opener goes first because renewalOpensTheProviderPage installs a
    // lambda that captures a local list, the list goes before the settings it was built from, and
    // the settings before the directory holding their file.
    void cleanup()
    {
        CDomainListWnd::SetOpener({});
        m_list.reset();
        m_settings.reset();
        m_dir.reset();
    }

    // Each row gives domains in server order, the names stored as allowed, and the order expected
    // after SetData: allowed names first, then higher level, then earlier readable expiry, with
    // ties keeping server order.
    void ordersInPlace_data()
    {
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("allowed before a higher level")
            << QStringList{"a:5:2024-01-01", "b:0:"} << QStringList{"b"} << QStringList{"b", "a"};
        QTest::newRow("higher level first")
            << QStringList{"a:1:2025-01-01", "b:3:2025-01-01", "c:2:2025-01-01"} << QStringList{}
            << QStringList{"b", "c", "a"};
        QTest::newRow("level before expiry") << QStringList{"a:1:2024-07-01", "b:2:2030-01-01"}
                                             << QStringList{} << QStringList{"b", "a"};
        QTest::newRow("earlier expiry first, unpadded dates read")
            << QStringList{"a:1:2025-03-01", "b:1:2024-12-31", "c:1:2025-1-5"} << QStringList{}
            << QStringList{"b", "c", "a"};
        // Empty, non-date and impossible dates all rank after the one readable date and keep their
        // relative server order, giving c, a, b, d.
        QTest::newRow("unreadable expiry after readable")
            << QStringList{"a:1:", "b:1:soon", "c:1:2030-01-01", "d:1:2024-02-30"} << QStringList{}
            << QStringList{"c", "a", "b", "d"};
        QTest::newRow("equal rows keep server order")
            << QStringList{"p:1:2025-01-01", "q:1:2025-01-01", "x:0:", "r:1:2025-01-01"}
            << QStringList{"x"} << QStringList{"x", "p", "q", "r"};
        // Allowed "b" and "A" match neither "a" nor "B", so nothing is promoted and level decides:
        // a at level 1 before B at level 0.
        QTest::newRow("names match case-sensitively")
            << QStringList{"a:1:", "B:0:"} << QStringList{"b", "A"} << QStringList{"a", "B"};
    }

    void ordersInPlace()
    {
        QFETCH(QStringList, domains);
        QFETCH(QStringList, allowed);
        QFETCH(QStringList, expected);
        // The allow-list is stored before Show so it is already in place when SetData sorts.
        m_settings->SetDomains(Names(allowed));
        std::vector<DomainInfo> list;
        for (const QString& text : domains)
            list.push_back(Parse(text));
        Show(list);
        QStringList order;
        // Reads the order from m_status, not from the widget, because SetData sorts the caller's
        // vector in place.
        for (const DomainInfo& domain : m_status.domains)
            order << QString::fromStdString(domain.name);
        QCOMPARE(order, expected);
    }

    // A second line only appears for a readable date, and red marks fewer than 30 days left: with
    // kNow fixed, 29 days is red and 30 days is the normal colour.
    void expiryTextsAroundNow_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("renewal"); // empty: no renewal button
        const QColor red(255, 0, 0);
        const QColor normal = CDomainListWnd::kTextColour;
        QTest::newRow("expired") << "a:1:2024-06-14"
                                 << "到期时间: 2024-06-14"
                                 << "已过期" << red << "续费";
        // An expiry on the same day as kNow, twelve hours away, still reads as one day left rather
        // than zero.
        QTest::newRow("under a day") << "a:1:2024-06-15"
                                     << "到期时间: 2024-06-15"
                                     << "还有1天过期" << red << "延期";
        QTest::newRow("29 days") << "a:2:2024-07-14"
                                 << "到期时间: 2024-07-14"
                                 << "还有29天过期" << red << "延期";
        QTest::newRow("30 days") << "a:2:2024-07-15"
                                 << "到期时间: 2024-07-15"
                                 << "还有30天过期" << normal << "延期";
        QTest::newRow("unpadded date") << "a:2:2024-7-15"
                                       << "到期时间: 2024-7-15"
                                       << "还有30天过期" << normal << "延期";
        // With no readable date there is no second line, so the colour column is never compared in
        // these rows.
        QTest::newRow("no date") << "a:1:"
                                 << "到期时间: "
                                 << "" << QColor() << "延期";
        QTest::newRow("unreadable date") << "a:1:soon"
                                         << "到期时间: soon"
                                         << "" << QColor() << "延期";
        // Level 0 replaces the expiry line with the free-domain label whatever the date, and such
        // a row gets no renewal button.
        QTest::newRow("free domain") << "a:0:2024-01-01"
                                     << "免费域名"
                                     << "" << QColor() << "";
    }

    void expiryTextsAroundNow()
    {
        QFETCH(QString, domain);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QColor, colour);
        QFETCH(QString, renewal);
        const DomainInfo info = Parse(domain);
        // The static text builder is checked directly against kNow before checking the buttons the
        // widget builds for the same domain.
        const CDomainListWnd::ExpiryText lines = CDomainListWnd::ExpiryLines(info, kNow);
        QCOMPARE(lines.free, info.level == 0);
        QCOMPARE(lines.first.text, first);
        // The first line always uses the normal text colour; any red is on the second line.
        QCOMPARE(lines.first.colour, CDomainListWnd::kTextColour);
        QCOMPARE(lines.second.has_value(), !second.isEmpty());
        if (lines.second) {
            QCOMPARE(lines.second->text, second);
            QCOMPARE(lines.second->colour, colour);
        }

        // The row's buttons: renewal (when any) then permission, numbered from 10001.
        Show({info});
        QPushButton* firstButton = Button(*m_list, 10001);
        QVERIFY(firstButton);
        QPushButton* secondButton = Button(*m_list, 10002);
        // A free row's only button, 10001, is the text-less permission box; otherwise 10001 is the
        // labelled, URL-styled renewal button and the permission box follows at 10002.
        if (renewal.isEmpty()) {
            QVERIFY(firstButton->text().isEmpty());
            QVERIFY(!secondButton);
        } else {
            QCOMPARE(firstButton->text(), renewal);
            QCOMPARE(firstButton->property("skinObject").toString(), QStringLiteral("BtnUrl"));
            QVERIFY(secondButton);
            QVERIFY(secondButton->text().isEmpty());
        }
    }

    // Allowed and also listed elsewhere gives red text naming the other place; not allowed is grey
    // 89,89,89 whatever alsoOn holds; the icon is NotHere whenever the domain does not resolve
    // here, and otherwise follows the allow flag.
    void permissionTextsAndIcons_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("alsoOn");
        QTest::addColumn<bool>("resolvesHere");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<int>("icon");
        const int notHere = int(CDomainListWnd::StatusIcon::NotHere);
        const int allowedIcon = int(CDomainListWnd::StatusIcon::Allowed);
        const int warning = int(CDomainListWnd::StatusIcon::NotAllowed);
        QTest::newRow("allowed, also elsewhere")
            << true << "x" << true << "同时在x上解析" << QColor(255, 0, 0) << allowedIcon;
        QTest::newRow("allowed") << true << "" << true << "允许在本机解析"
                                 << CDomainListWnd::kTextColour << allowedIcon;
        QTest::newRow("allowed, not resolving here")
            << true << "" << false << "允许在本机解析" << CDomainListWnd::kTextColour << notHere;
        QTest::newRow("not allowed, also elsewhere")
            << false << "x" << true << "不允许在本机解析" << QColor(89, 89, 89) << warning;
        QTest::newRow("not allowed, not resolving here")
            << false << "" << false << "不允许在本机解析" << QColor(89, 89, 89) << notHere;
    }

    void permissionTextsAndIcons()
    {
        QFETCH(bool, allowed);
        QFETCH(QString, alsoOn);
        QFETCH(bool, resolvesHere);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        QFETCH(int, icon);
        DomainInfo domain = Parse("a.example:1:2030-01-01");
        domain.alsoOn = alsoOn.toStdString();
        domain.resolvesHere = resolvesHere;
        const CDomainListWnd::Line line = CDomainListWnd::PermissionText(domain, allowed);
        QCOMPARE(line.text, text);
        QCOMPARE(line.colour, colour);
        QCOMPARE(int(CDomainListWnd::IconOf(domain, allowed)), icon);
    }

    void statusIconsAreDrawnApart()
    {
        using Icon = CDomainListWnd::StatusIcon;
        // Each icon is drawn to a 32x32 pixmap; the checks require three distinct images and
        // sample one background pixel of each.
        const QImage cross = CDomainListWnd::DrawStatusIcon(Icon::NotHere).toImage();
        const QImage tick = CDomainListWnd::DrawStatusIcon(Icon::Allowed).toImage();
        const QImage warning = CDomainListWnd::DrawStatusIcon(Icon::NotAllowed).toImage();
        QCOMPARE(cross.size(), QSize(32, 32));
        QVERIFY(cross != tick && tick != warning && cross != warning);
        // Red for the cross, green for the others, clear of the white marks.
        const auto isRed = [](const QColor& c) { return c.red() > 150 && c.green() < 80; };
        const auto isGreen = [](const QColor& c) { return c.green() > 120 && c.red() < 80; };
        QVERIFY(isRed(cross.pixelColor(16, 6)));
        QVERIFY(isGreen(tick.pixelColor(16, 6)));
        QVERIFY(isGreen(warning.pixelColor(10, 25)));
    }

    void grantSavesAndAsksForALogin()
    {
        m_settings->SetDomains({"b.example"});
        Show({Parse("a.example:0:"), Parse("b.example:0:")});
        QCOMPARE(m_status.domains[1].name, std::string("a.example")); // allowed b went first
        QSignalSpy changed(m_list.get(), &CDomainListWnd::domainsChanged);
        // Row 0 (b) holds 10001 and row 1 (a) holds 10002, since free rows carry only the
        // permission box.
        QPushButton* check = Button(*m_list, 10002);
        QCOMPARE(check->property("skinObject").toString(), QStringLiteral("BtnNoCheck"));

        // Granting emits domainsChanged once, appends a after b in the saved list with a count of
        // 2, and switches the box skin to checked.
        QTest::mouseClick(check, Qt::LeftButton);
        QCOMPARE(changed.count(), 1);
        const std::string file = StoredFile();
        // Keys are matched with surrounding newlines so that, for example, DOMAIN_COUNT=2 cannot
        // match DOMAIN_COUNT=20.
        QVERIFY(file.find("\nDOMAIN_COUNT=2\n") != std::string::npos);
        QVERIFY(file.find("\nDOMAIN0=b.example\n") != std::string::npos);
        QVERIFY(file.find("\nDOMAIN1=a.example\n") != std::string::npos);
        QCOMPARE(check->property("skinObject").toString(), QStringLiteral("BtnCheck"));
        QVERIFY(m_list->IsAllowed("a.example"));
    }

    // Withdrawing removes every stored copy of the name and renumbers the rest from DOMAIN0;
    // removing the last one leaves a count of 0.
    void withdrawSavesQuietly_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("one of two")
            << QStringList{"c.example", "b.example"} << QStringList{"c.example"};
        QTest::newRow("every copy")
            << QStringList{"b.example", "c.example", "b.example"} << QStringList{"c.example"};
        QTest::newRow("the last one") << QStringList{"b.example"} << QStringList{};
    }

    void withdrawSavesQuietly()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, left);
        m_settings->SetDomains(Names(stored));
        Show({Parse("b.example:0:")});
        QSignalSpy changed(m_list.get(), &CDomainListWnd::domainsChanged);
        QPushButton* check = Button(*m_list, 10001);
        QCOMPARE(check->property("skinObject").toString(), QStringLiteral("BtnCheck"));

        QTest::mouseClick(check, Qt::LeftButton);
        // Unlike granting, withdrawal saves without emitting domainsChanged.
        QCOMPARE(changed.count(), 0);
        const std::string file = StoredFile();
        QVERIFY2(file.find("\nDOMAIN_COUNT=" + std::to_string(left.size()) + "\n") !=
                     std::string::npos,
                 file.c_str());
        // No copy of b.example may remain anywhere in the file, duplicates included.
        QVERIFY(file.find("b.example") == std::string::npos);
        for (int i = 0; i < left.size(); ++i)
            QVERIFY(file.find("\nDOMAIN" + std::to_string(i) + "=" + left[i].toStdString() +
                              "\n") != std::string::npos);
        QCOMPARE(check->property("skinObject").toString(), QStringLiteral("BtnNoCheck"));
    }

    // Up to four rows need no scrolling; beyond that the bar appears with range 0 to count-4 and a
    // page of 4, so nine rows give a maximum of 5.
    void scrollBarForMoreThanFourRows_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("maximum");
        QTest::newRow("none") << 0 << false << 0;
        QTest::newRow("four") << 4 << false << 0;
        QTest::newRow("five") << 5 << true << 1;
        QTest::newRow("nine") << 9 << true << 5;
    }

    void scrollBarForMoreThanFourRows()
    {
        QFETCH(int, count);
        QFETCH(bool, shown);
        QFETCH(int, maximum);
        std::vector<DomainInfo> domains;
        for (int i = 0; i < count; ++i)
            domains.push_back(Parse(QStringLiteral("d%1:0:").arg(i)));
        Show(domains);
        QScrollBar* bar = m_list->ScrollBar();
        QCOMPARE(bar->isVisible(), shown);
        if (shown) {
            QCOMPARE(bar->minimum(), 0);
            QCOMPARE(bar->maximum(), maximum);
            QCOMPARE(bar->pageStep(), 4);
            QCOMPARE(bar->value(), 0);
        }
    }

    void scrollingMovesTheButtons()
    {
        // Six rows give a scroll range of 0 to 2; rows sit 50 pixels apart from y 25, and only the
        // four in view are visible.
        std::vector<DomainInfo> domains;
        for (int i = 0; i < 6; ++i)
            domains.push_back(Parse(QStringLiteral("d%1:0:").arg(i)));
        Show(domains);
        QPushButton* firstRow = Button(*m_list, 10001);
        QPushButton* fifthRow = Button(*m_list, 10005);
        QVERIFY(firstRow->isVisible());
        QCOMPARE(firstRow->y(), 25);
        QVERIFY(!fifthRow->isVisible());

        m_list->ScrollBar()->setValue(1);
        QCOMPARE(m_list->ScrollPos(), 1);
        QVERIFY(!firstRow->isVisible());
        QVERIFY(fifthRow->isVisible());
        // With one row scrolled off, the fifth row takes the fourth slot at 3 * 50 + 25 = 175, and
        // its x stays at 380.
        QCOMPARE(fifthRow->y(), 3 * 50 + 25);
        QCOMPARE(fifthRow->x(), 380);

        Show(domains); // new data starts at the top again
        QCOMPARE(m_list->ScrollBar()->value(), 0);
        QCOMPARE(m_list->ScrollPos(), 0);
    }

    void renewalOpensTheProviderPage()
    {
        QList<QUrl> opened;
        // Installs a recorder as the static opener so the clicked URL can be checked; returning
        // true reports that the open succeeded.
        CDomainListWnd::SetOpener([&opened](const QUrl& url) {
            opened << url;
            return true;
        });
        m_settings->SetDomains({"free.example"});
        Show({Parse("free.example:0:"), Parse("paid.example:3:2024-01-01")});
        // Row 0: permission 10001; row 1: renewal 10002, permission 10003.
        QPushButton* renew = Button(*m_list, 10002);
        QCOMPARE(renew->text(), QStringLiteral("续费"));
        QTest::mouseClick(renew, Qt::LeftButton);
        // The opened page's query carries the row's name and level, here paid.example at level 3.
        QCOMPARE(opened, QList<QUrl>{QUrl("http://www.varnek.example/member/"
                                          "client_submit.php?domain=paid.example&level=3")});
    }
};

QTEST_MAIN(DomainListWndTest)
#include "DomainListWndTest.moc"
