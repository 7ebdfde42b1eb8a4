// The IP packet monitor window on the offscreen platform, with its own monitor fed by a
// fake capture and driven by a clock the test moves.
#include "platform/ArchiveString.h"
#include "platform/WireText.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/MonitorText.h"
#include "ui/kit/CColorListBox.h"
#include "ui/kit/SaveFileDialog.h"
#include "ui/tools/CIpMonitorDlg.h"

#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace {

using Header = std::vector<std::uint8_t>;
using test::Ipv4Address;

Header Packet(const char* source, const char* destination, std::uint8_t protocol)
{
    // The packet is built from the two dotted addresses and the protocol number given here.
    return test::Ipv4Packet(source, destination, protocol);
}

// These are the standard IPv4 protocol numbers, which the log shows as TCP, UDP and ICMP.
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmp = 1;
// This is the address given to each dialog as its local interface; the capture opener in init
// refuses any other address.
const char kLocal[] = "10.0.0.1";
const Header kIn = Packet("10.0.0.2", kLocal, kTcp);
const Header kOut = Packet(kLocal, "10.0.0.3", kUdp);
const Header kPing = Packet("10.0.0.2", kLocal, kIcmp);
const Header kBroadcast = Packet(kLocal, "255.255.255.255", kUdp);
// Neither end of this packet is local, so a run logs no line for it.
const Header kElsewhere = Packet("10.0.0.5", "10.0.0.6", kTcp);
const Header kBroadcastNet = Packet(kLocal, "255.0.1.2", kUdp);

// This is a fixed starting second for the test clock. Runs end when m_now reaches this value plus
// the entered duration.
constexpr std::time_t kStart = 1700000000;
// The start and end lines of a run are red, while packet lines and table cells are blue.
const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);
const char kRunning[] = "警告|监控已经启动，请等待其结束后进行下一次监控";
const char kCaptureError[] = "QelClient|接收错误，请以管理员身份运行本程序";
const char kEndLine[] = "IP数据包监控结束";

// The line a packet gets when it arrives at the given time.
QString Line(const char* source, const char* destination, const char* protocol, std::time_t arrival)
{
    // Arrival text comes from the same formatter the monitor uses, so expected lines need no
    // hand-written time format.
    return QStringLiteral("%1 -> %2,协议类型%3,收到时间:%4")
        .arg(source, destination, protocol,
             QString::fromStdString(PacketLineFormatter::ArrivalText(arrival)));
}

// The network the fake captures see: packets the test queues, and failures it orders.
struct FakeNetwork
{
    // One lock guards every field, because the test thread sends packets and the capture runs on
    // the monitor's thread.
    std::mutex lock;
    std::condition_variable queued;
    std::deque<Header> packets;
    bool failDispatch = false;
    bool failOpen = false;
    // This counts every open attempt, failed ones included; it is changed only by the opener in
    // init.
    int opened = 0;

    // Packets are appended under the lock, and waiters are woken after it is released.
    void Send(std::initializer_list<Header> sent)
    {
        {
            std::lock_guard guard(lock);
            packets.insert(packets.end(), sent);
        }
        queued.notify_all();
    }

    // The count is read under the lock because the opener increments it on another thread.
    int Opened()
    {
        std::lock_guard guard(lock);
        return opened;
    }
};

class FakeSource : public PacketSource
{
public:
    explicit FakeSource(FakeNetwork& network) : m_network(network) {}

    // When failDispatch is set, Dispatch fails at once with an error. Otherwise it waits up to
    // timeoutMs for packets and takes all queued packets in one batch. It returns true even when
    // none arrived.
    bool Dispatch(int timeoutMs, const Sink& sink, std::string& error) override
    {
        std::unique_lock guard(m_network.lock);
        if (m_network.failDispatch) {
            error = "capture broke";
            return false;
        }
        m_network.queued.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [this] { return !m_network.packets.empty(); });
        std::deque<Header> packets;
        packets.swap(m_network.packets);
        // The lock is released before the packets are passed on, so the sink's work never blocks
        // Send on the test thread.
        guard.unlock();
        for (const Header& ip : packets)
            sink(ip.data(), ip.size());
        m_seen += packets.size();
        return true;
    }

    // The first counter is every packet handed to the sink; the second is always zero.
    Counters Statistics() override { return {m_seen, 0}; }

private:
    FakeNetwork& m_network;
    std::uint64_t m_seen = 0;
};

} // namespace

class IpMonitorDlgTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakeNetwork> m_network;
    // The value is atomic because the monitor's clock callback reads it from another thread while
    // tests move it.
    std::atomic<std::time_t> m_now{kStart};
    std::unique_ptr<IpMonitor> m_monitor;
    // The dialog is declared after the monitor it refers to and is reset before it in cleanup.
    std::unique_ptr<CIpMonitorDlg> m_dlg;
    QStringList m_messages;
    std::optional<MessageCapture> m_capture;

    std::unique_ptr<CIpMonitorDlg> OpenDialog()
    {
        // The window watches the shared monitor. Without SetLocalInterface it would use the
        // machine's own interface, which the opener would refuse.
        auto dialog = std::make_unique<CIpMonitorDlg>(nullptr, *m_monitor);
        dialog->SetLocalInterface(LocalInterface{"test0", Ipv4Address(kLocal)});
        dialog->show();
        return dialog;
    }

    static CColorListBox* Log(CIpMonitorDlg* dialog)
    {
        return test::Find<CColorListBox>(dialog, "42024");
    }
    static QTableWidget* Table(CIpMonitorDlg* dialog)
    {
        return test::Find<QTableWidget>(dialog, "42019");
    }
    QLineEdit* Seconds() { return test::Find<QLineEdit>(m_dlg.get(), "42023"); }

    static QStringList Lines(CIpMonitorDlg* dialog)
    {
        QStringList lines;
        for (int i = 0; i < Log(dialog)->GetCount(); ++i)
            lines << Log(dialog)->GetText(i);
        return lines;
    }

    // Each row as "source|destination|protocol|count".
    static QStringList Rows(CIpMonitorDlg* dialog)
    {
        // A missing cell shows as an empty string, so a half-filled row still compares.
        QStringList rows;
        QTableWidget* table = Table(dialog);
        for (int row = 0; row < table->rowCount(); ++row) {
            QStringList columns;
            for (int column = 0; column < table->columnCount(); ++column)
                columns << (table->item(row, column) ? table->item(row, column)->text() : "");
            rows << columns.join('|');
        }
        return rows;
    }

    static void Start(CIpMonitorDlg* dialog, const QString& seconds)
    {
        // This types the duration and clicks the start button, just as a user would.
        test::Find<QLineEdit>(dialog, "42023")->setText(seconds);
        QTest::mouseClick(test::Find<QPushButton>(dialog, "42020"), Qt::LeftButton);
    }

private Q_SLOTS:
    void init()
    {
        m_capture.emplace(m_messages);
        m_network = std::make_unique<FakeNetwork>();
        m_now = kStart;
        // The opener counts every attempt. It fails when failOpen is set or when the interface is
        // not kLocal, and otherwise hands out a FakeSource on the shared network. The clock
        // returns m_now.
        m_monitor = std::make_unique<IpMonitor>(
            [this](const LocalInterface& where, std::string& error) {
                std::lock_guard guard(m_network->lock);
                ++m_network->opened;
                if (m_network->failOpen || where.address != Ipv4Address(kLocal)) {
                    error = "no capture";
                    return std::unique_ptr<PacketSource>();
                }
                return std::unique_ptr<PacketSource>(std::make_unique<FakeSource>(*m_network));
            },
            [this] { return m_now.load(); });
        m_dlg = OpenDialog();
    }

    void cleanup()
    {
        // The dialog goes first, then the monitor, then the network its sources use. The save hook
        // is cleared so the next test's save is not redirected.
        m_dlg.reset();
        m_monitor.reset();
        m_network.reset();
        SaveFileDialog::SetHook({});
        m_capture.reset();
    }

    void defaultsAndTexts()
    {
        QCOMPARE(m_dlg->windowTitle(), QStringLiteral("IP数据包监听"));
        QCOMPARE(m_dlg->font().family(), QStringLiteral("新宋体"));
        QCOMPARE(m_dlg->font().pointSize(), 9);
        QCOMPARE(Seconds()->text(), QStringLiteral("10"));

        char hostName[256] = "";
        // The buffer starts zero-filled and one byte is held back, so the name stays terminated
        // even when it is cut short.
        QCOMPARE(gethostname(hostName, sizeof hostName - 1), 0);
        auto* host = test::Find<QLineEdit>(m_dlg.get(), "42017");
        auto* local = test::Find<QLineEdit>(m_dlg.get(), "42018");
        QCOMPARE(host->text(), QString::fromLocal8Bit(hostName));
        QVERIFY(host->isReadOnly());
        QVERIFY(local->isReadOnly());
        QCOMPARE(local->text(), QStringLiteral("10.0.0.1"));
        // Without an interface, the local address field is empty.
        m_dlg->SetLocalInterface(std::nullopt);
        QCOMPARE(local->text(), QString());

        const std::pair<const char*, const char*> buttons[] = {
            {"42021", "保存日志"}, {"42022", "统计信息"}, {"42020", "开始监控"}, {"1", "退 出"}};
        for (const auto& [id, text] : buttons)
            QCOMPARE(test::Find<QPushButton>(m_dlg.get(), id)->text(), QString::fromUtf8(text));

        QStringList captions;
        for (const QLabel* label : m_dlg->findChildren<QLabel*>())
            captions << label->text();
        for (const QGroupBox* group : m_dlg->findChildren<QGroupBox*>())
            captions << group->title();
        for (const char* caption :
             {"本机名", "本机IP", "监控时间", "秒", "IP数据包监听日志", "IP数据包监控统计信息"})
            QVERIFY2(captions.contains(QString::fromUtf8(caption)), caption);

        QTableWidget* table = Table(m_dlg.get());
        const std::pair<const char*, int> columns[] = {
            {"  源IP地址", 150}, {"目的IP地址", 150}, {"协议类型", 110}, {"数据包数量", 110}};
        QCOMPARE(table->columnCount(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(table->horizontalHeaderItem(i)->text(), QString::fromUtf8(columns[i].first));
            QCOMPARE(table->columnWidth(i), columns[i].second);
        }
        QVERIFY(table->showGrid());
        QVERIFY(table->verticalHeader()->isHidden());
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->font(), m_dlg->font());
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(Log(m_dlg.get())->GetCount(), 0);

        // Without a test's interface the window shows the machine's own.
        const std::optional<LocalInterface> found = FindLocalInterface();
        // A window built without a test interface shows the address FindLocalInterface reports, or
        // nothing if it finds none.
        CIpMonitorDlg plain(nullptr, *m_monitor);
        QCOMPARE(test::Find<QLineEdit>(&plain, "42018")->text(),
                 found ? QString::fromStdString(DottedAddress(found->address)) : QString());
    }

    void durationIsChecked_data()
    {
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<QString>("message");
        // A minus sign, a leading blank or full-width digits count as non-digits. Only an empty
        // field gets the integer message, while digits outside 1 to 65535, however long, get the
        // range message.
        const QString notDigits = QStringLiteral("警告|请输入正整数!");
        const QString notNumber = QStringLiteral("QelClient|请输入一个整数。");
        const QString outOfRange = QStringLiteral("QelClient|请输入一个 1 到 65535 之间的整数。");
        QTest::newRow("letters") << "abc" << notDigits;
        QTest::newRow("negative") << "-5" << notDigits;
        QTest::newRow("space") << " 10" << notDigits;
        QTest::newRow("full-width digits") << QStringLiteral("１０") << notDigits;
        QTest::newRow("empty") << "" << notNumber;
        QTest::newRow("0") << "0" << outOfRange;
        QTest::newRow("65536") << "65536" << outOfRange;
        QTest::newRow("70000") << "70000" << outOfRange;
        QTest::newRow("too long for any integer") << "99999999999999999999999" << outOfRange;
        QTest::newRow("1") << "1" << QString();
        QTest::newRow("65535") << "65535" << QString();
    }

    void durationIsChecked()
    {
        QFETCH(QString, seconds);
        QFETCH(QString, message);
        const bool starts = message.isEmpty();
        // A row is put in beforehand, so the table shows whether a start cleared it.
        Table(m_dlg.get())->setRowCount(1);
        Start(m_dlg.get(), seconds);
        QCOMPARE(m_messages, starts ? QStringList() : QStringList{message});
        QCOMPARE(m_monitor->IsRunning(), starts);
        // A refused start leaves the last results alone.
        QCOMPARE(Table(m_dlg.get())->rowCount(), starts ? 0 : 1);
        // A successful start adds only its start line; the log holds no packet or end line yet.
        QCOMPARE(Lines(m_dlg.get()),
                 starts
                     ? QStringList{QStringLiteral("IP数据包监视开始，监视时间为%1秒").arg(seconds)}
                     : QStringList());
    }

    void startDuringARunIsRefused()
    {
        // The first start opens the capture; the second start must be refused while the first is
        // still running.
        Start(m_dlg.get(), "10");
        QVERIFY(m_monitor->IsRunning());
        Start(m_dlg.get(), "5");
        QCOMPARE(m_messages, QStringList{kRunning});
        QCOMPARE(Lines(m_dlg.get()),
                 QStringList{QStringLiteral("IP数据包监视开始，监视时间为10秒")});
        // QTRY waits because the capture is opened on the monitor's thread. Exactly one open shows
        // that the refused start opened nothing.
        QTRY_COMPARE(m_network->Opened(), 1);
    }

    void aRunLogsItsPacketsAndCountsThem()
    {
        CIpMonitorDlg* dialog = m_dlg.get();
        Start(dialog, "10");
        QStringList expected = {QStringLiteral("IP数据包监视开始，监视时间为10秒")};
        QCOMPARE(Lines(dialog), expected);

        // Six packets are sent but only four are logged: kElsewhere and kBroadcastNet get no line.
        // All four carry kStart as their arrival time.
        m_network->Send({kIn, kOut, kElsewhere, kIn, kBroadcastNet, kBroadcast});
        expected << Line("10.0.0.2", kLocal, "TCP", kStart)
                 << Line(kLocal, "10.0.0.3", "UDP", kStart)
                 << Line("10.0.0.2", kLocal, "TCP", kStart)
                 << Line(kLocal, "255.255.255.255", "UDP", kStart);
        QTRY_COMPARE(Lines(dialog), expected);

        // Still within the ten seconds.
        m_now = kStart + 9;
        // At kStart + 9 the ten-second run is still going, so these packets are logged with that
        // time.
        m_network->Send({kPing, kIn, kOut});
        expected << Line("10.0.0.2", kLocal, "ICMP", kStart + 9)
                 << Line("10.0.0.2", kLocal, "TCP", kStart + 9)
                 << Line(kLocal, "10.0.0.3", "UDP", kStart + 9);
        QTRY_COMPARE(Lines(dialog), expected);
        QVERIFY(m_monitor->IsRunning());

        // At kStart + 10 the run has lasted its ten seconds, so the end line appears and the
        // monitor stops.
        m_now = kStart + 10;
        expected << QString::fromUtf8(kEndLine);
        QTRY_COMPARE(Lines(dialog), expected);
        QVERIFY(!m_monitor->IsRunning());
        // The first line (start) and the last line (end) are red, and every line between them is
        // blue.
        for (int i = 0; i < expected.size(); ++i) {
            const bool packet = i > 0 && i + 1 < expected.size();
            QCOMPARE(Log(dialog)->ItemColour(i), packet ? kBlue : kRed);
        }

        // The rows appear in first-seen order. Incoming TCP is 2 at kStart plus 1 at kStart + 9,
        // making 3. Outgoing UDP is 1 + 1 = 2. Broadcast and ICMP are one each.
        const QStringList rows = {"10.0.0.2|10.0.0.1|TCP|3", "10.0.0.1|10.0.0.3|UDP|2",
                                  "10.0.0.1|255.255.255.255|UDP|1", "10.0.0.2|10.0.0.1|ICMP|1"};
        QCOMPARE(Rows(dialog), rows);
        int counted = 0;
        QTableWidget* table = Table(dialog);
        for (int row = 0; row < table->rowCount(); ++row) {
            counted += table->item(row, 3)->text().toInt();
            for (int column = 0; column < 4; ++column) {
                QCOMPARE(table->item(row, column)->foreground().color(), kBlue);
                QCOMPARE(table->item(row, column)->textAlignment(), int(Qt::AlignCenter));
            }
        }
        // The counts add up to 7: the 9 log lines minus the start and end lines.
        QCOMPARE(counted, expected.size() - 2);
        QVERIFY(m_messages.isEmpty());

        // The next run empties the table; the log goes on.
        Start(dialog, "5");
        // A new run clears the table, but its log lines follow the old ones.
        QCOMPARE(Table(dialog)->rowCount(), 0);
        expected << QStringLiteral("IP数据包监视开始，监视时间为5秒");
        QCOMPARE(Lines(dialog), expected);
        m_network->Send({kOut});
        // m_now is still kStart + 10, so the packet carries that time. The run then ends at kStart
        // + 15, which is 10 plus the 5 seconds entered.
        expected << Line(kLocal, "10.0.0.3", "UDP", kStart + 10);
        QTRY_COMPARE(Lines(dialog), expected);
        m_now = kStart + 15;
        expected << QString::fromUtf8(kEndLine);
        QTRY_COMPARE(Lines(dialog), expected);
        QCOMPARE(Rows(dialog), QStringList{"10.0.0.1|10.0.0.3|UDP|1"});
    }

    // A long capture keeps the newest lines; the window says how many older ones went, and
    // saving writes what is kept.
    void aFullLogDropsTheOldestAndSaysSo()
    {
        CIpMonitorDlg* dialog = m_dlg.get();
        CColorListBox* log = Log(dialog);
        auto* dropped = test::Find<QLabel>(dialog, "droppedLines");
        QCOMPARE(log->GetMaxLines(), CIpMonitorDlg::kMaxLogLines);
        QVERIFY(!dropped->isVisible());
        // With a limit of 4 lines, the start line and 5 packet lines make 6, so the first 2 are
        // dropped. The end line later pushes out one more, for 3 in all.
        log->SetMaxLines(4);

        Start(dialog, "10");
        m_network->Send({kIn, kOut, kPing, kIn, kOut});
        // QTRY waits for the capture thread's lines. The label already reports the 2 dropped
        // lines.
        QTRY_COMPARE(log->GetDroppedCount(), 2);
        QCOMPARE(dropped->text(), QStringLiteral("已丢弃较早的 2 行"));
        m_now = kStart + 10;
        const QStringList expected = {
            Line("10.0.0.2", kLocal, "ICMP", kStart), Line("10.0.0.2", kLocal, "TCP", kStart),
            Line(kLocal, "10.0.0.3", "UDP", kStart), QString::fromUtf8(kEndLine)};
        QTRY_COMPARE(Lines(dialog), expected);
        QVERIFY(dropped->isVisible());
        QCOMPARE(dropped->text(), QStringLiteral("已丢弃较早的 3 行"));

        const test::TempDir dir;
        const QString path = QString::fromStdString(dir.File("log.txt"));
        // The hook stands in for the save dialog and returns the temporary path.
        SaveFileDialog::SetHook([&](const QString&) { return path; });
        QTest::mouseClick(test::Find<QPushButton>(dialog, "42021"), Qt::LeftButton);
        std::vector<std::string> kept;
        for (const QString& line : expected)
            kept.push_back(line.toStdString());
        // The file holds exactly the kept lines, joined by LogFileText, converted to GBK and
        // passed through ArchiveString. If any conversion fails, value_or substitutes "none" and
        // the compare fails.
        QCOMPARE(test::ReadFile(path.toStdString()),
                 ArchiveString(Utf8ToGbk(LogFileText(kept))).value_or("none"));

        // Clearing the log hides the label and resets the dropped count.
        log->ResetContent();
        QVERIFY(!dropped->isVisible());
        QCOMPARE(log->GetDroppedCount(), 0);
    }

    void aLaterWindowGetsTheRestOfTheRun()
    {
        Start(m_dlg.get(), "10");
        m_network->Send({kIn});
        // That makes the start line plus the one kIn packet line.
        QTRY_COMPARE(Lines(m_dlg.get()).size(), 2);

        std::unique_ptr<CIpMonitorDlg> second = OpenDialog();
        Start(second.get(), "10");
        // The second window's start is refused while the first window's run goes on, and its own
        // log stays empty.
        QCOMPARE(m_messages, QStringList{kRunning});
        QCOMPARE(Lines(second.get()), QStringList());
        // Closing the first window leaves the later one the receiver.
        m_dlg.reset();

        m_network->Send({kIn, kOut});
        const QStringList packets = {Line("10.0.0.2", kLocal, "TCP", kStart),
                                     Line(kLocal, "10.0.0.3", "UDP", kStart)};
        // Once the first window is gone, the remaining reports go to the second window, even
        // though it never started a run.
        QTRY_COMPARE(Lines(second.get()), packets);
        m_now = kStart + 10;
        QTRY_COMPARE(Lines(second.get()), packets + QStringList{kEndLine});
        // The counts cover the whole run, the first window's packet too.
        QCOMPARE(Rows(second.get()),
                 QStringList({"10.0.0.2|10.0.0.1|TCP|2", "10.0.0.1|10.0.0.3|UDP|1"}));
    }

    // Closing the window mid-run must still let the run end on time and leave the monitor free for
    // a new one.
    void closingTheWindowDuringARunLetsItEnd()
    {
        Start(m_dlg.get(), "10");
        m_network->Send({kIn, kOut, kIn});
        QTRY_COMPARE(Lines(m_dlg.get()).size(), 4);
        // Reports the run queued for the window die with it.
        m_network->Send({kIn, kOut});
        m_dlg.reset();
        m_network->Send({kIn});
        m_now = kStart + 10;
        // The monitor still ends at kStart + 10 with no window open.
        QTRY_VERIFY(!m_monitor->IsRunning());

        m_dlg = OpenDialog();
        Start(m_dlg.get(), "10");
        QVERIFY(m_monitor->IsRunning());
        // The new start opens a second capture and shows no message.
        QTRY_COMPARE(m_network->Opened(), 2);
        QVERIFY(m_messages.isEmpty());
    }

    void captureFailureShowsTheMessageAndNoEnd_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("opened");
        QTest::newRow("capture cannot open") << "open" << 1;
        QTest::newRow("capture breaks") << "dispatch" << 1;
        // Without a local interface no capture is ever opened, so the open count stays 0. The
        // other two failures each make one attempt.
        QTest::newRow("no local interface") << "interface" << 0;
    }

    void captureFailureShowsTheMessageAndNoEnd()
    {
        QFETCH(QString, failure);
        QFETCH(int, opened);
        m_network->failOpen = failure == "open";
        m_network->failDispatch = failure == "dispatch";
        if (failure == "interface")
            m_dlg->SetLocalInterface(std::nullopt);
        // This one start triggers the failure the row ordered; the checks below then see its
        // result.
        Start(m_dlg.get(), "10");
        QTRY_COMPARE(m_messages, QStringList{kCaptureError});
        QVERIFY(!m_monitor->IsRunning());
        // Pending reports are delivered first, so a late end line or packet line would show up in
        // the checks below.
        QCoreApplication::processEvents();
        QCOMPARE(Lines(m_dlg.get()),
                 QStringList{QStringLiteral("IP数据包监视开始，监视时间为10秒")});
        QCOMPARE(Table(m_dlg.get())->rowCount(), 0);
        // The open count separates a missing interface, which makes no attempt, from the two
        // failures that tried once.
        QCOMPARE(m_network->Opened(), opened);
    }

    void saving_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("filled");
        QTest::addColumn<QString>("choice"); // "file", "cancel" or "missing folder"
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("message"); // %1 stands for the chosen path
        QTest::addColumn<QByteArray>("written");

        QByteArray log = QByteArray(1, char(128)) + "\r\n";
        for (char c : {'a', 'b', 'c'})
            log += QByteArray(40, c) + "\r\n";
        // The header in GBK: "\r\n源IP\t目的IP\t协议类型\t数据包数目\r\n".
        const QByteArray statistics =
            QByteArray(1, char(60)) +
            QByteArray::fromHex("0d0ad4b4495009c4bfb5c4495009d0add2e9c0e0d0cd09cafdbeddb0fccafd"
                                "c4bf0d0a") +
            "10.0.0.2\t10.0.0.1\tTCP\t5\r\n";
        const QString logName = QStringLiteral("IP监控日志列表.txt");
        const QString statisticsName = QStringLiteral("IP监控结果列表.txt");

        // An empty log or an empty table only warns; no file name is proposed and nothing is
        // written.
        QTest::newRow("empty log") << "42021" << false << "file" << QString()
                                   << QStringLiteral("警告|当前日志列表为空") << QByteArray();
        QTest::newRow("empty table") << "42022" << false << "file" << QString()
                                     << QStringLiteral("警告|当前结果列表为空") << QByteArray();
        QTest::newRow("log") << "42021" << true << "file" << logName << QString() << log;
        QTest::newRow("statistics")
            << "42022" << true << "file" << statisticsName << QString() << statistics;
        // A cancelled dialog was still offered the proposed name, but it writes nothing and shows
        // no message.
        QTest::newRow("cancelled")
            << "42021" << true << "cancel" << logName << QString() << QByteArray();
        // The chosen path lies in a folder that does not exist, so the message names that path and
        // then gives a reason.
        QTest::newRow("unwritable")
            << "42022" << true << "missing folder" << statisticsName
            << QStringLiteral("QelClient|无法保存文件 %1：") << QByteArray();
    }

    void saving()
    {
        QFETCH(QString, button);
        QFETCH(bool, filled);
        QFETCH(QString, choice);
        QFETCH(QString, proposed);
        QFETCH(QString, message);
        QFETCH(QByteArray, written);

        const test::TempDir dir;
        // Only the "missing folder" choice points into a subfolder that is never created.
        const QString path = QString::fromStdString(
            choice == "missing folder" ? dir.File("missing/out.txt") : dir.File("out.txt"));
        QStringList asked;
        // The hook records each proposed file name and returns an empty path when the row cancels.
        SaveFileDialog::SetHook([&](const QString& name) {
            asked << name;
            return choice == "cancel" ? QString() : path;
        });
        // This fills three 40-character log lines and one table row; the written rows give the
        // bytes expected for each file.
        if (filled) {
            for (char c : {'a', 'b', 'c'})
                Log(m_dlg.get())->AddString(QString(40, QChar::fromLatin1(c)));
            QTableWidget* table = Table(m_dlg.get());
            table->setRowCount(1);
            const char* columns[] = {"10.0.0.2", "10.0.0.1", "TCP", "5"};
            for (int column = 0; column < 4; ++column)
                table->setItem(0, column, new QTableWidgetItem(columns[column]));
        }

        QTest::mouseClick(test::Find<QPushButton>(m_dlg.get(), qPrintable(button)), Qt::LeftButton);
        // A name is proposed only when there is something to save, and then exactly once.
        QCOMPARE(asked, proposed.isEmpty() ? QStringList() : QStringList{proposed});
        if (message.contains("%1")) {
            const QString start = message.arg(path);
            QCOMPARE(m_messages.size(), 1);
            // The reason follows the path.
            QVERIFY2(m_messages[0].startsWith(start) && m_messages[0].size() > start.size(),
                     qPrintable(m_messages[0]));
        } else {
            QCOMPARE(m_messages, message.isEmpty() ? QStringList() : QStringList{message});
        }
        // When nothing is expected to be written, the temporary directory must stay empty: no
        // file, and no folder either.
        if (written.isEmpty())
            QVERIFY(QDir(QString::fromStdString(dir.Path())).isEmpty());
        else
            QCOMPARE(QByteArray::fromStdString(test::ReadFile(path.toStdString())), written);
    }
};

QTEST_MAIN(IpMonitorDlgTest)
#include "IpMonitorDlgTest.moc"
