// The new-version notice on the offscreen platform, opened the way a login reply's offer
// opens it.
#include "tests/support/DialogProbe.h"
#include "tests/support/ServerText.h"
#include "ui/update/CNewVerDlg.h"
#include "ui/update/CUpgradeDlg.h"

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QtTest>

namespace {

UpdateInfo Offer(const std::string& version)
{
    return {version, "http://127.0.0.1:1/download/QelSetup" + version + ".exe", false};
}

// Only visible top-level notices count, so a notice that has been closed but not yet deleted drops
// out of the count at once.
QList<CNewVerDlg*> Notices()
{
    QList<CNewVerDlg*> notices;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* notice = qobject_cast<CNewVerDlg*>(widget); notice && notice->isVisible())
            notices << notice;
    return notices;
}

} // namespace

class NewVerDlgTest : public QObject
{
    Q_OBJECT

private:
    // Holds every URL passed to the opener that init installs, so a test can assert that nothing
    // was opened, or exactly one address.
    QList<QUrl> m_opened;

private Q_SLOTS:
    void init()
    {
        m_opened.clear();
        // The lambda captures this, so cleanup puts back an empty opener once the notices are
        // gone.
        CNewVerDlg::SetUrlOpener([this](const QUrl& url) {
            m_opened << url;
            return true;
        });
    }

    void cleanup()
    {
        // Every CNewVerDlg top-level widget is deleted, hidden or not, so no notice carries over
        // into the next test's Notices count or IsOpen check. Deleting them must also clear
        // IsOpen.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<CNewVerDlg*>(widget))
                delete widget;
        QVERIFY(!CNewVerDlg::IsOpen());
        QVERIFY(!CUpgradeDlg::IsRunning());
        CNewVerDlg::SetUrlOpener({});
    }

    void anOfferShowsOneNoticeAtATime()
    {
        QVERIFY(!CNewVerDlg::IsOpen());
        CUpgradeDlg::OfferUpdate(Offer("3.1"));
        QCOMPARE(Notices().size(), 1);
        // A QPointer becomes null when the notice is destroyed, which lets QTRY_VERIFY below wait
        // for the self-deletion.
        QPointer<CNewVerDlg> first = Notices()[0];
        QVERIFY(CNewVerDlg::IsOpen());
        QCOMPARE(first->windowTitle(), QStringLiteral("有新版本了"));
        QCOMPARE(test::Find<QLabel>(first, "1011")->text(), QStringLiteral("3.1"));
        QCOMPARE(test::Find<QPushButton>(first, "1018")->text(),
                 QStringLiteral("http://127.0.0.1:1/download/QelSetup3.1.exe"));
        QVERIFY(first->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(!first->isModal());
        QStringList texts;
        for (const QLabel* label : first->findChildren<QLabel*>())
            texts << label->text();
        for (const char* text : {"Varnek动态域名客户端有新版本可以下载了！",
                                 "版本号:", "下载地址:", "本窗口一分钟后自动关闭"})
            QVERIFY2(texts.contains(QString::fromUtf8(text)), text);

        // A second offer while a notice is showing is dropped. There is still one notice, it still
        // shows 3.1, and no upgrade starts.
        CUpgradeDlg::OfferUpdate(Offer("3.2"));
        QCOMPARE(Notices().size(), 1);
        QCOMPARE(test::Find<QLabel>(Notices()[0], "1011")->text(), QStringLiteral("3.1"));
        QVERIFY(!CUpgradeDlg::IsRunning());

        // The minute is up.
        QVERIFY(first->CloseTimer().isActive());
        QVERIFY(first->CloseTimer().isSingleShot());
        QCOMPARE(first->CloseTimer().interval(), 60000);
        // The slot is called directly instead of waiting 60000 ms. With WA_DeleteOnClose the
        // notice is destroyed through the event loop, so the null check has to poll.
        first->OnCloseTimer();
        QTRY_VERIFY(first.isNull());
        QVERIFY(!CNewVerDlg::IsOpen());
        QVERIFY(m_opened.isEmpty());

        // Once the first notice is gone, the same offer opens a new notice with the new version.
        CUpgradeDlg::OfferUpdate(Offer("3.2"));
        QCOMPARE(Notices().size(), 1);
        QCOMPARE(test::Find<QLabel>(Notices()[0], "1011")->text(), QStringLiteral("3.2"));
    }

    void sitsInTheWorkAreaCorner()
    {
        // A notice built directly shows its default texts until SetVersion and SetDownloadUrl
        // replace them.
        auto* notice = new CNewVerDlg;
        QCOMPARE(test::Find<QLabel>(notice, "1011")->text(), QStringLiteral("新版本号"));
        QCOMPARE(test::Find<QPushButton>(notice, "1018")->text(), QStringLiteral("下载"));
        notice->SetVersion(QStringLiteral("3.1"));
        notice->SetDownloadUrl(QStringLiteral("http://127.0.0.1:1/QelSetup.exe"));
        // The size is taken after adjustSize. Showing must keep that size and put the frame's
        // bottom-right on the screen's available geometry, which leaves out areas taken by panels.
        notice->adjustSize();
        const QSize size = notice->size();
        notice->show();
        QCOMPARE(notice->size(), size);
        QCOMPARE(notice->frameGeometry().bottomRight(),
                 notice->screen()->availableGeometry().bottomRight());
    }

    void serverTextShowsAsItIs_data() { AddServerTextRows(); }

    void serverTextShowsAsItIs()
    {
        QFETCH(QString, text);
        // The same server text serves as both the version and the download address.
        CUpgradeDlg::OfferUpdate({text.toStdString(), text.toStdString(), false});
        QCOMPARE(Notices().size(), 1);
        auto* version = test::Find<QLabel>(Notices()[0], "1011");
        QCOMPARE(version->text(), text);
        // PlainText keeps markup-like text from being rendered as rich text.
        QCOMPARE(version->textFormat(), Qt::PlainText);
        // The address is no shortcut either.
        auto* address = test::Find<QPushButton>(Notices()[0], "1018");
        // No mnemonic means a "&" in the text became no shortcut. The button shows each "&"
        // doubled, so "a&b" reads "a&&b", and replacing "&&" gives the original back.
        QVERIFY(QKeySequence::mnemonic(address->text()).isEmpty());
        QCOMPARE(address->text().replace("&&", "&"), text);
    }

    void theAddressOpensAndTheNoticeCloses()
    {
        CUpgradeDlg::OfferUpdate(Offer("3.1"));
        QCOMPARE(Notices().size(), 1);
        QPointer<CNewVerDlg> notice = Notices()[0];
        // A click hands the exact offered address to the opener once, and the notice then closes
        // and deletes itself.
        QTest::mouseClick(test::Find<QPushButton>(notice, "1018"), Qt::LeftButton);
        QCOMPARE(m_opened, QList<QUrl>{QUrl("http://127.0.0.1:1/download/QelSetup3.1.exe")});
        QTRY_VERIFY(notice.isNull());
        QVERIFY(!CNewVerDlg::IsOpen());
    }
};

QTEST_MAIN(NewVerDlgTest)
#include "NewVerDlgTest.moc"
