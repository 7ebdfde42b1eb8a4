// The ping dialog on the offscreen platform, pinging loopback.
#include "tests/support/DialogProbe.h"
#include "tests/support/MessageCapture.h"
#include "ui/tools/CPingDlg.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

class PingDlgTest : public QObject
{
    Q_OBJECT

private:
    // A fresh dialog is built for each test by init and destroyed by cleanup.
    std::unique_ptr<CPingDlg> m_dlg;

    // Each accessor looks its control up by id on every call, so no pointer outlives the current
    // dialog.
    QComboBox* Target() { return test::Find<QComboBox>(m_dlg.get(), "42025"); }
    QSpinBox* Count() { return test::Find<QSpinBox>(m_dlg.get(), "42027"); }
    QTreeWidget* Status() { return test::Find<QTreeWidget>(m_dlg.get(), "42028"); }
    QPushButton* PingButton() { return test::Find<QPushButton>(m_dlg.get(), "42029"); }

    // Returns column 0 of every top-level row, top to bottom.
    QStringList Lines()
    {
        QStringList lines;
        for (int i = 0; i < Status()->topLevelItemCount(); ++i)
            lines << Status()->topLevelItem(i)->text(0);
        return lines;
    }

    // Returns the combo box entries in order, which is the remembered target history.
    QStringList History()
    {
        QStringList entries;
        for (int i = 0; i < Target()->count(); ++i)
            entries << Target()->itemText(i);
        return entries;
    }

    // Types the target, sets the count, clicks Ping and waits for the series to end.
    void Ping(const QString& target, int count)
    {
        Target()->lineEdit()->setText(target);
        Count()->setValue(count);
        QTest::mouseClick(PingButton(), Qt::LeftButton);
        // Running has to be true right after the click; the wait then allows up to 10 s for the
        // series to end.
        QVERIFY(m_dlg->IsRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->IsRunning(), 10000);
    }

    // The tests take this line as the sign that no ICMP socket could be opened, and skip instead
    // of failing.
    bool NoIcmpSocket() { return Lines().contains(QStringLiteral("请以管理员身份运行本程序")); }

private Q_SLOTS:
    void init()
    {
        m_dlg = std::make_unique<CPingDlg>();
        m_dlg->show();
    }
    void cleanup() { m_dlg.reset(); }

    void CountRangeAndDefault()
    {
        // The count is limited to 1..99 and starts at 5.
        QCOMPARE(Count()->minimum(), 1);
        QCOMPARE(Count()->maximum(), 99);
        QCOMPARE(Count()->value(), 5);
        QCOMPARE(m_dlg->windowTitle(), QStringLiteral("ping命令工具"));
        QCOMPARE(Status()->headerItem()->text(0), QStringLiteral("状态"));
    }

    void EmptyTargetOnlyShowsTheMessage()
    {
        QStringList messages;
        MessageCapture capture(messages);
        // With an empty target, the click raises exactly one message (title|text), and nothing
        // starts, locks or gets listed.
        QTest::mouseClick(PingButton(), Qt::LeftButton);
        QCOMPARE(messages, QStringList{QStringLiteral("提示|目标地址不能为空")});
        QVERIFY(!m_dlg->IsRunning());
        QVERIFY(PingButton()->isEnabled());
        QCOMPARE(Status()->topLevelItemCount(), 0);
    }

    void ControlsDisabledWhileRunningAndEnabledAfter()
    {
        Target()->lineEdit()->setText(QStringLiteral("127.0.0.1"));
        Count()->setValue(2);
        QTest::mouseClick(PingButton(), Qt::LeftButton);
        QVERIFY(m_dlg->IsRunning());
        for (QWidget* control : {static_cast<QWidget*>(Target()), static_cast<QWidget*>(Count()),
                                 static_cast<QWidget*>(PingButton())})
            QVERIFY(!control->isEnabled());
        // The marker moves while the series runs.
        const int start = m_dlg->MarkerPosition();
        // MarkerPosition has to change within 2 s while the two pings run.
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->MarkerPosition() != start, 2000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->IsRunning(), 10000);
        for (QWidget* control : {static_cast<QWidget*>(Target()), static_cast<QWidget*>(Count()),
                                 static_cast<QWidget*>(PingButton())})
            QVERIFY(control->isEnabled());
    }

    void LoopbackFillsTheListAndJoinsTheHistoryOnce()
    {
        Ping(QStringLiteral("127.0.0.1"), 1);
        if (NoIcmpSocket())
            QSKIP("no ICMP socket for this user");
        // A count of 1 gives two lines: the header line and one reply.
        QCOMPARE(Lines().size(), 2);
        QCOMPARE(Lines()[0],
                 QStringLiteral("Pinging 127.0.0.1 [127.0.0.1] with 32 bytes of data:"));
        QVERIFY2(Lines()[1].startsWith(QStringLiteral("Reply[1] from: 127.0.0.1: bytes=32 time=")),
                 qPrintable(Lines()[1]));
        // A target joins the history after a successful series.
        QCOMPARE(History(), QStringList{QStringLiteral("127.0.0.1")});

        // A second series: separator line first, and the target still listed once.
        Ping(QStringLiteral("127.0.0.1"), 1);
        // Two lines, then one blank separator, then two more gives five. The history still holds a
        // single entry, so a repeated target is not added again.
        QCOMPARE(Lines().size(), 5);
        QCOMPARE(Lines()[2], QString());
        QCOMPARE(Lines()[3], Lines()[0]);
        QCOMPARE(History(), QStringList{QStringLiteral("127.0.0.1")});
    }

    void UnknownNameIsNotAdded()
    {
        // Names under the reserved .invalid domain never resolve. The only line is then the
        // not-found line, with no header, the history stays empty, and the button comes back.
        Ping(QStringLiteral("nonexistent.invalid"), 1);
        if (NoIcmpSocket())
            QSKIP("no ICMP socket for this user");
        QCOMPARE(Lines(), QStringList{QStringLiteral("Host not found: nonexistent.invalid")});
        QVERIFY(History().isEmpty());
        QVERIFY(PingButton()->isEnabled());
    }
};

QTEST_MAIN(PingDlgTest)
#include "PingDlgTest.moc"
