// The route trace dialog on the offscreen platform. Traces (root) run in a network
// namespace of the test's own: 127.0.0.1 answers there and nothing else is routed.
#include "tests/support/DialogProbe.h"
#include "tests/support/MessageCapture.h"
#include "ui/tools/CRouteTraceDlg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sched.h>
#include <unistd.h>

namespace {

// No route leads there: every probe fails to send and the trace goes on hop by hop.
const char kUnrouted[] = "10.9.9.9";
// Messages are captured as title|text.
const char kRangeMessage[] = "QelClient|请输入一个 1 到 500 之间的整数。";
const char kEmptyMessage[] = "QelClient|请输入地址！";

} // namespace

class RouteTraceDlgTest : public QObject
{
    Q_OBJECT

private:
    // m_capture is optional so that init can create it before each dialog and cleanup can drop it
    // after the dialog, which catches messages raised while the dialog is built or destroyed.
    std::unique_ptr<CRouteTraceDlg> m_dlg;
    QStringList m_messages;
    std::optional<MessageCapture> m_capture;
    // This is set once in initTestCase and read by HaveRoot to skip the trace tests.
    bool m_root = false;

    template <typename Control> Control* Find(const char* id)
    {
        return test::Find<Control>(m_dlg.get(), id);
    }
    QComboBox* Target() { return Find<QComboBox>("42034"); }
    QLineEdit* Hops() { return Find<QLineEdit>("42036"); }
    QPushButton* Start() { return Find<QPushButton>("42032"); }
    QPushButton* Stop() { return Find<QPushButton>("42033"); }
    QTreeWidget* List() { return Find<QTreeWidget>("42035"); }
    QLabel* Status() { return Find<QLabel>("1009"); }

    // Sets the target and hop limit, then clicks Start without waiting. The hop limit defaults to
    // 128, the dialog's own default.
    void StartTrace(const QString& target, const QString& hops = QStringLiteral("128"))
    {
        Target()->setCurrentText(target);
        Hops()->setText(hops);
        QTest::mouseClick(Start(), Qt::LeftButton);
    }

    bool HaveRoot() { return m_root; }

private Q_SLOTS:
    void initTestCase()
    {
        // The trace thread inherits the main thread's namespace.
        m_root =
            geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    }

    void init()
    {
        m_capture.emplace(m_messages);
        m_dlg = std::make_unique<CRouteTraceDlg>();
        m_dlg->show();
    }

    void cleanup()
    {
        // The dialog goes before the capture, so anything it raises while closing is still
        // collected.
        m_dlg.reset();
        m_capture.reset();
    }

    void maximumHopsDefaultsTo128()
    {
        // A fresh dialog is idle, with Stop disabled and 128 as the hop limit.
        QCOMPARE(Hops()->text(), QStringLiteral("128"));
        QVERIFY(m_dlg->IsIdle());
        QVERIFY(!Stop()->isEnabled());
        QCOMPARE(m_dlg->windowTitle(), QStringLiteral("路由跟踪"));
        QCOMPARE(List()->headerItem()->text(0), QStringLiteral("标号"));
        QCOMPARE(List()->headerItem()->text(1), QStringLiteral("路由器地址"));
        QCOMPARE(List()->headerItem()->text(2), QStringLiteral("状态"));
        // Hop details carry names from the network.
        QCOMPARE(Status()->textFormat(), Qt::PlainText);
    }

    void maximumHopsRange_data()
    {
        QTest::addColumn<QString>("hops");
        QTest::addColumn<QString>("message");
        // Zero, 501, negative, non-numeric and empty values all fail the 1..500 check.
        QTest::newRow("0") << "0" << kRangeMessage;
        QTest::newRow("501") << "501" << kRangeMessage;
        QTest::newRow("-1") << "-1" << kRangeMessage;
        QTest::newRow("text") << "abc" << kRangeMessage;
        QTest::newRow("empty") << "" << kRangeMessage;
        // In range the check passes and the empty target is the next complaint.
        QTest::newRow("1") << "1" << kEmptyMessage;
        QTest::newRow("500") << "500" << kEmptyMessage;
    }

    void maximumHopsRange()
    {
        QFETCH(QString, hops);
        QFETCH(QString, message);
        // The target is always empty here. Each row therefore ends with a single message, either
        // the range one or the empty-target one, which shows that the hop check runs first. No
        // trace starts and nothing is remembered.
        StartTrace(QString(), hops);
        QCOMPARE(m_messages, QStringList{message});
        QVERIFY(m_dlg->IsIdle());
        QCOMPARE(Target()->count(), 0);
    }

    void traceOfLoopbackListsOneRowOnTopAndRemembersTheTarget()
    {
        if (!HaveRoot())
            QSKIP("needs root for a raw socket and a network namespace; runs in CI");
        // The second round repeats the target to show that it stays a single combo entry, at index
        // 0.
        for (int round = 0; round < 2; ++round) {
            StartTrace(QStringLiteral("127.0.0.1"));
            QTRY_VERIFY_WITH_TIMEOUT(m_dlg->IsIdle(), 20000);
            // Loopback answers on the first hop, so there is one row numbered 1.
            QCOMPARE(List()->topLevelItemCount(), 1);
            QTreeWidgetItem* top = List()->topLevelItem(0);
            QCOMPARE(top->text(0), QStringLiteral("1"));
            QCOMPARE(top->text(1), QStringLiteral("127.0.0.1"));
            QCOMPARE(top->text(2), QStringLiteral("到达目的主机!"));
            QVERIFY2(Status()->text().startsWith(QStringLiteral("接收到127.0.0.1  64字节响应数据")),
                     qPrintable(Status()->text()));
            QCOMPARE(Target()->findText(QStringLiteral("127.0.0.1")), 0);
            QCOMPARE(Target()->count(), 1);
        }
        QVERIFY(m_messages.isEmpty());
    }

    void newestHopIsOnTop()
    {
        if (!HaveRoot())
            QSKIP("needs root for a raw socket and a network namespace; runs in CI");
        // Each of the 3 hops fails to send, so the rows read 3, 2, 1 from the top, and the status
        // shows the send error.
        StartTrace(kUnrouted, QStringLiteral("3"));
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->IsIdle(), 20000);
        QCOMPARE(List()->topLevelItemCount(), 3);
        for (int row = 0; row < 3; ++row)
            QCOMPARE(List()->topLevelItem(row)->text(0), QString::number(3 - row));
        QCOMPARE(Status()->text(), QStringLiteral("出现未知发送错误!"));
    }

    void controlsWhileRunningAndStop()
    {
        if (!HaveRoot())
            QSKIP("needs root for a raw socket and a network namespace; runs in CI");
        StartTrace(kUnrouted);
        // While running, Stop is enabled and the hop limit is read-only.
        QVERIFY(!m_dlg->IsIdle());
        QVERIFY(Stop()->isEnabled());
        QVERIFY(Hops()->isReadOnly());
        QTRY_VERIFY_WITH_TIMEOUT(List()->topLevelItemCount() >= 2, 20000);

        // A second start empties the list; the running trace goes on into it.
        StartTrace(QStringLiteral("127.0.0.1"));
        QVERIFY(!m_dlg->IsIdle());
        QTRY_VERIFY_WITH_TIMEOUT(List()->topLevelItemCount() >= 1, 20000);
        // A new trace to loopback would list 1 on top. A number above 1 shows that the earlier
        // unrouted trace is still filling the emptied list. Both targets are remembered.
        QVERIFY(List()->topLevelItem(0)->text(0).toInt() > 1);
        QCOMPARE(Target()->count(), 2);

        QTest::mouseClick(Stop(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(m_dlg->IsIdle(), 20000);
        QVERIFY(!Stop()->isEnabled());
        QVERIFY(!Hops()->isReadOnly());
        // Stop ended the trace before it used all 128 hops.
        QVERIFY(List()->topLevelItemCount() < 128);
    }

    void closingDuringATraceEndsIt()
    {
        if (!HaveRoot())
            QSKIP("needs root for a raw socket and a network namespace; runs in CI");
        StartTrace(kUnrouted);
        QTRY_VERIFY_WITH_TIMEOUT(List()->topLevelItemCount() >= 1, 20000);
        // IsIdle is checked straight after reject, with no waiting.
        m_dlg->reject();
        // The thread is joined before the dialog is done.
        QVERIFY(m_dlg->IsIdle());
        QVERIFY(!Stop()->isEnabled());
        const int rows = List()->topLevelItemCount();
        QTest::qWait(300);
        // After 300 ms at most one more row may have appeared.
        QVERIFY(List()->topLevelItemCount() <= rows + 1);

        // Destroying the dialog with a trace running joins it as well.
        StartTrace(kUnrouted);
        QVERIFY(!m_dlg->IsIdle());
        // The dialog is destroyed while a trace runs, and the 200 ms wait lets any late events
        // run; the test passes if nothing crashes.
        m_dlg.reset();
        QTest::qWait(200);
    }
};

QTEST_MAIN(RouteTraceDlgTest)
#include "RouteTraceDlgTest.moc"
