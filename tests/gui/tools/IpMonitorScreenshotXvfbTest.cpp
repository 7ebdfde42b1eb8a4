// The packet monitor window watching real traffic for two seconds under a real X server
// with a CJK font: the lines and counts it shows, both saved lists, and a PNG in the build
// tree for a person to look at. Needs root (network namespaces, capture).
#include "platform/WireText.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/NetChain.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"
#include "tools/MonitorText.h"
#include "ui/kit/CColorListBox.h"
#include "ui/kit/SaveFileDialog.h"
#include "ui/kit/SkinEngine.h"
#include "ui/tools/CIpMonitorDlg.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>
#include <unistd.h>

class IpMonitorScreenshotXvfbTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the test: LoadSkin has to succeed after Init with this name, or the whole
    // case fails before any window is shown.
    void initTestCase()
    {
        SkinEngine::Instance().Init("QelClient");
        QVERIFY(SkinEngine::Instance().LoadSkin());
    }

    void watchesPingsAndSavesBothLists()
    {
        // Skips rather than fails when not running as root.
        if (geteuid() != 0)
            QSKIP("needs root for network namespaces and packet capture; runs in CI");
        QStringList messages;
        // Collects into messages, for as long as capture lives, each message the code under test
        // raises. The later isEmpty checks then prove that neither the watch nor the two saves
        // raised one.
        MessageCapture capture(messages);
        test::NetChain chain;
        // Up returns 0 on success; any other value stops the test before the dialog exists.
        QCOMPARE(chain.Up(), 0);

        IpMonitor monitor;
        CIpMonitorDlg dialog(nullptr, monitor);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(test::Find<QLineEdit>(&dialog, "42018")->text(), QStringLiteral("10.77.1.1"));
        auto* log = test::Find<CColorListBox>(&dialog, "42024");
        auto* table = test::Find<QTableWidget>(&dialog, "42019");

        // Putting "2" in 42023 is what makes the start line equal MonitorStartLine(2) below.
        test::Find<QLineEdit>(&dialog, "42023")->setText(QStringLiteral("2"));
        // The click has to come before the ping so that its packets fall inside the watched
        // window.
        QTest::mouseClick(test::Find<QPushButton>(&dialog, "42020"), Qt::LeftButton);
        // Four echo requests 0.2 s apart span about 0.6 s, well inside the two seconds. Each gets
        // a reply, which gives the four requests and four replies counted below.
        QVERIFY(chain.In("r1", "ping -q -c 4 -i 0.2 10.77.1.1 >/dev/null"));
        const QString end = QString::fromUtf8(kMonitorEndLine);
        // Checking GetCount() > 0 first keeps GetText from being asked for index -1 on an empty
        // log. The wait ends as soon as the last line equals the end line, or fails after 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(log->GetCount() > 0 && log->GetText(log->GetCount() - 1) == end,
                                 10000);
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));

        // The start line, four requests and four replies, the end line.
        QCOMPARE(log->GetCount(), 10);
        QCOMPARE(log->GetText(0), QString::fromUtf8(MonitorStartLine(2)));
        // The start line (0) and end line (9) are red, while each packet line in between is blue.
        QCOMPARE(log->ItemColour(0), QColor(255, 0, 0));
        QCOMPARE(log->ItemColour(9), QColor(255, 0, 0));
        const QRegularExpression line(
            QStringLiteral("^10\\.77\\.1\\.[12] -> 10\\.77\\.1\\.[12],协议类型ICMP,收到时间:"
                           "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
        for (int i = 1; i < 9; ++i) {
            QVERIFY2(line.match(log->GetText(i)).hasMatch(), qPrintable(log->GetText(i)));
            QCOMPARE(log->ItemColour(i), QColor(0, 0, 255));
        }
        QCOMPARE(table->rowCount(), 2);
        const QStringList rows[] = {{"10.77.1.2", "10.77.1.1", "ICMP", "4"},
                                    {"10.77.1.1", "10.77.1.2", "ICMP", "4"}};
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 4; ++column)
                QCOMPARE(table->item(row, column)->text(), rows[row][column]);

        test::TempDir dir;
        // The hook takes the place of the save dialog: the file name the dialog proposes is
        // redirected into the temp dir, so both clicks save without user input. Resetting it to {}
        // afterwards leaves no hook behind.
        SaveFileDialog::SetHook([&](const QString& proposed) {
            return QString::fromStdString(dir.File(proposed.toStdString()));
        });
        QTest::mouseClick(test::Find<QPushButton>(&dialog, "42021"), Qt::LeftButton);
        QTest::mouseClick(test::Find<QPushButton>(&dialog, "42022"), Qt::LeftButton);
        SaveFileDialog::SetHook({});
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
        // These are the names the dialog proposed, now inside the temp dir.
        const std::string savedLog = test::ReadFile(dir.File("IP监控日志列表.txt"));
        const std::string savedTable = test::ReadFile(dir.File("IP监控结果列表.txt"));
        // Over 255 bytes: 0xFF and a 16-bit length.
        QCOMPARE(static_cast<unsigned char>(savedLog[0]), 0xFF);
        // The length is little-endian, low byte first: a 300-byte body gives FF 2C 01.
        QCOMPARE(static_cast<std::size_t>(static_cast<unsigned char>(savedLog[1]) |
                                          static_cast<unsigned char>(savedLog[2]) << 8),
                 savedLog.size() - 3);
        const QString logText = QString::fromStdString(WireTextToUtf8(savedLog.substr(3)));
        // Ten log lines give eleven CRLF pairs, and the last one follows the end line.
        QCOMPARE(logText.count(QStringLiteral("\r\n")), 11);
        QVERIFY(logText.endsWith(end + QStringLiteral("\r\n")));
        // The table file uses the short form: a single length byte equal to the rest of the file.
        QCOMPARE(static_cast<std::size_t>(static_cast<unsigned char>(savedTable[0])),
                 savedTable.size() - 1);
        // The body opens with an empty line, then a tab-separated header and the two rows in table
        // order.
        QCOMPARE(QString::fromStdString(WireTextToUtf8(savedTable.substr(1))),
                 QStringLiteral("\r\n源IP\t目的IP\t协议类型\t数据包数目\r\n"
                                "10.77.1.2\t10.77.1.1\tICMP\t4\r\n"
                                "10.77.1.1\t10.77.1.2\tICMP\t4\r\n"));

        const QString path = test::SaveScreenshot(&dialog, QStringLiteral("ip-monitor.png"));
        // The PNG is reloaded from the path written, so the check looks at the saved file, not the
        // widget.
        QVERIFY(test::LooksDrawn(QImage(path)));
    }
};

QTEST_MAIN(IpMonitorScreenshotXvfbTest)
#include "IpMonitorScreenshotXvfbTest.moc"
