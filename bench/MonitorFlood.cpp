// The packet monitor window under a UDP flood: run inside a network namespace, with the
// flood sent from another one. Prints one line of figures; bench/monitor-bench drives it.
//
//   monitorflood RATE SECONDS FLOOD_NAMESPACE [MAX_LINES]
//
// The flood goes from FLOOD_NAMESPACE to the local address, port 9999, RATE packets a
// second for SECONDS; the monitor runs two seconds longer so that it sees all of it.
// MAX_LINES replaces the log's limit, to see it pass in a short run.
#include "tools/MonitorText.h"
#include "ui/kit/CColorListBox.h"
#include "ui/tools/CIpMonitorDlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint16_t kPort = 9999;

qint64 ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Keeps what the capture reported at the end.
class BenchDlg : public CIpMonitorDlg
{
public:
    using CIpMonitorDlg::CIpMonitorDlg;

    void OnMonitorEnd(std::vector<PacketStat> statistics, PacketSource::Counters capture) override
    {
        seen = capture.seen;
        dropped = capture.dropped;
        CIpMonitorDlg::OnMonitorEnd(std::move(statistics), capture);
    }

    // Time spent on the batches handed over from the capture thread.
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::MetaCall)
            return CIpMonitorDlg::event(e);
        // Thread CPU time: on a small machine the flood and the kernel's packet work take
        // the processor from this thread too, which the stall figure shows.
        const qint64 before = ThreadCpuNs();
        const bool handled = CIpMonitorDlg::event(e);
        const qint64 spent = ThreadCpuNs() - before;
        ++batches;
        batchTotalNs += spent;
        if (spent > batchLongestNs) {
            batchLongestNs = spent;
            batchLongestIndex = batches;
        }
        return handled;
    }

    qint64 batches = 0;
    qint64 batchTotalNs = 0;
    qint64 batchLongestNs = 0;
    qint64 batchLongestIndex = 0;
    std::atomic<std::uint64_t> seen{0};
    std::atomic<std::uint64_t> dropped{0};
};

// Sends rate small datagrams a second for the given seconds, paced every millisecond.
std::uint64_t Flood(const std::string& ns, std::uint32_t address, int rate, int seconds)
{
    const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0) {
        std::perror("setns");
        return 0;
    }
    close(target);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = address;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("flood socket");
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::uint64_t sent = 0;
    char payload[18] = "qel monitor bench";
    for (auto tick = start; tick < end; tick += std::chrono::milliseconds(1)) {
        std::this_thread::sleep_until(tick);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<std::uint64_t>(elapsed * rate);
        while (sent < due && send(fd, payload, sizeof payload, 0) >= 0)
            ++sent;
    }
    close(fd);
    return sent;
}

// Which event kept the thread longest.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* e) override
    {
        if (m_depth++ > 0) {
            const bool handled = QApplication::notify(receiver, e);
            --m_depth;
            return handled;
        }
        const int type = e->type();
        const QByteArray name = receiver->metaObject()->className();
        QElapsedTimer timer;
        timer.start();
        const bool handled = QApplication::notify(receiver, e);
        --m_depth;
        const qint64 spent = timer.nsecsElapsed();
        if (spent > longestNs) {
            longestNs = spent;
            longestType = type;
            longestReceiver = name;
        }
        return handled;
    }

    qint64 longestNs = 0;
    int longestType = 0;
    QByteArray longestReceiver;

private:
    int m_depth = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s RATE SECONDS FLOOD_NAMESPACE [MAX_LINES]\n", argv[0]);
        return 2;
    }
    const int rate = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const std::string floodNamespace = argv[3];
    TimedApplication app(argc, argv);

    // Someone listens, so the flood draws no port-unreachable answers; nobody reads.
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::perror("bind");
        return 1;
    }

    IpMonitor monitor;
    BenchDlg dlg(nullptr, monitor);
    dlg.show();
    const std::optional<LocalInterface> local = FindLocalInterface();
    if (!local) {
        std::fprintf(stderr, "no local interface\n");
        return 1;
    }
    dlg.findChild<QLineEdit*>(QStringLiteral("42023"))->setText(QString::number(seconds + 2));
    auto* log = dlg.findChild<CColorListBox*>(QStringLiteral("42024"));
    if (argc == 5)
        log->SetMaxLines(std::atoi(argv[4]));
    const auto* droppedLine = dlg.findChild<QLabel*>(QStringLiteral("droppedLines"));

    // The longest time the window's thread did not get round to a 5 ms timer.
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    qint64 longestAt = 0;
    QTimer meter;
    meter.setInterval(5);
    QObject::connect(&meter, &QTimer::timeout, &dlg, [&] {
        const qint64 now = clock.elapsed();
        if (now - last > longest) {
            longest = now - last;
            longestAt = now;
        }
        last = now;
    });

    std::uint64_t sent = 0;
    std::thread flood;
    QTimer::singleShot(0, &dlg, [&] {
        dlg.findChild<QPushButton*>(QStringLiteral("42020"))->click();
        clock.start();
        meter.start();
        flood = std::thread([&] { sent = Flood(floodNamespace, local->address, rate, seconds); });
    });
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &dlg, [&] {
        if (!monitor.IsRunning() && clock.isValid() && log->GetCount() > 1 &&
            log->GetText(log->GetCount() - 1) == QString::fromUtf8(kMonitorEndLine))
            app.quit();
    });
    poll.start();
    app.exec();
    flood.join();
    close(sink);

    // The start and end lines are no packets.
    const qint64 packetLines = log->GetCount() + log->GetDroppedCount() - 2;
    std::printf("rate %d/s for %d s  sent %llu  lines %lld  kernel captured %llu dropped %llu  "
                "longest stall %lld ms (at %.1f s)\n",
                rate, seconds, static_cast<unsigned long long>(sent),
                static_cast<long long>(packetLines),
                static_cast<unsigned long long>(dlg.seen.load()),
                static_cast<unsigned long long>(dlg.dropped.load()),
                static_cast<long long>(longest), static_cast<double>(longestAt) / 1000);
    std::printf("log limit %d: kept %d, dropped %lld; window says: %s\n", log->GetMaxLines(),
                log->GetCount(), static_cast<long long>(log->GetDroppedCount()),
                droppedLine->isHidden() ? "(nothing)" : qPrintable(droppedLine->text()));
    std::printf("batches %lld: CPU mean %.1f ms, longest %.1f ms (#%lld)\n",
                static_cast<long long>(dlg.batches),
                dlg.batches ? static_cast<double>(dlg.batchTotalNs) / dlg.batches / 1e6 : 0.0,
                static_cast<double>(dlg.batchLongestNs) / 1e6,
                static_cast<long long>(dlg.batchLongestIndex));
    std::printf("longest event %.1f ms: type %d to %s\n", static_cast<double>(app.longestNs) / 1e6,
                app.longestType, app.longestReceiver.constData());
    return 0;
}
