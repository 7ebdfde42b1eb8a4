// A packet monitor's log in a shown colour list box: 1,000,000 lines in batches of 5000,
// each batch laid out and painted before the next (a plain program, not a Google Benchmark).
// Prints the total time, the longest batch and the memory the lines cost. Then what one batch
// of 1000 lines costs a list already holding 1000 up to 1,000,000 lines, shown and following
// the last line, with and without a limit on the kept lines. With --limited only the memory
// of a list under a limit fed ten times as many lines (alone, so that no freed heap hides it).
#include "ui/kit/CColorListBox.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr int kLines = 1000000;
constexpr int kBatch = 5000;

long RssBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6)) * 1024;
    return -1;
}

QStringList PacketLines(int first, int count)
{
    QStringList batch;
    batch.reserve(count);
    for (int i = first; i < first + count; ++i)
        batch << QStringLiteral("10.77.%1.%2 -> 10.77.1.1,协议类型UDP,收到时间:2026/12/12 "
                                "17:%3:%4")
                     .arg(i / 256 % 256)
                     .arg(i % 256)
                     .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                     .arg(i % 60, 2, 10, QLatin1Char('0'));
    return batch;
}

// Appends batches of 1000 to a shown list of the given size at its bottom, each laid out and
// painted before the next: the mean and the longest batch.
void BatchCost(int size, int limit)
{
    constexpr int kSmallBatch = 1000;
    constexpr int kRounds = 30;
    CColorListBox list;
    list.SetMaxLines(limit);
    list.resize(800, 600);
    list.show();
    for (int first = 0; first < size; first += 100000)
        list.AddStrings(PacketLines(first, std::min(100000, size - first)), QColor());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    list.scrollToBottom();
    QCoreApplication::processEvents();

    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> total{0}, longest{0};
    for (int round = 0; round < kRounds; ++round) {
        const QStringList batch = PacketLines(size + round * kSmallBatch, kSmallBatch);
        const auto start = Clock::now();
        list.AddStrings(batch, QColor());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        total += took;
        longest = std::max(longest, took);
    }
    const QScrollBar* bar = list.verticalScrollBar();
    std::printf("batch of %d onto %7d lines, limit %7d: mean %6.2f ms, longest %6.2f ms, "
                "kept %d, at the last line: %s\n",
                kSmallBatch, size, limit, total.count() / kRounds, longest.count(), list.GetCount(),
                bar->value() == bar->maximum() ? "yes" : "no");
}

// A list under a limit fed ten times the limit: the memory stops growing at the limit.
void CappedMemory(int limit)
{
    constexpr int kFeedBatch = 10000;
    CColorListBox list;
    list.SetMaxLines(limit);
    list.resize(800, 600);
    list.show();
    QCoreApplication::processEvents();
    const long before = RssBytes();
    long atLimit = 0;
    for (int first = 0; first < 10 * limit; first += kFeedBatch) {
        list.AddStrings(PacketLines(first, kFeedBatch), QColor());
        QCoreApplication::processEvents();
        if (first + kFeedBatch == limit)
            atLimit = RssBytes();
    }
    std::printf("limit %d fed %d lines: RSS growth %.1f MB at the limit, %.1f MB at the end; "
                "kept %d, dropped %lld\n",
                limit, 10 * limit, double(atLimit - before) / 1e6,
                double(RssBytes() - before) / 1e6, list.GetCount(),
                static_cast<long long>(list.GetDroppedCount()));
}

class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--limited") == 0) {
        CappedMemory(200000);
        return 0;
    }
    CColorListBox list;
    list.resize(800, 600);
    PaintCounter counter;
    list.viewport()->installEventFilter(&counter);
    list.show();
    QCoreApplication::processEvents();
    const long rssBefore = RssBytes();

    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> total{0}, longest{0};
    int longestBatch = 0;
    for (int first = 0; first < kLines; first += kBatch) {
        const QStringList batch = PacketLines(first, kBatch);
        const QColor colour = first / kBatch % 3 == 0 ? QColor(0, 0, 200) : QColor();
        const int paintsBefore = counter.paints;

        const auto start = Clock::now();
        list.AddStrings(batch, colour);
        // Twice: the layout's scrolling posts the repaint it asks for.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;

        total += took;
        if (took > longest) {
            longest = took;
            longestBatch = first / kBatch;
        }
        if (counter.paints == paintsBefore)
            std::fprintf(stderr, "batch %d was not painted\n", first / kBatch);
    }
    const long rssAfter = RssBytes();
    const QScrollBar* bar = list.verticalScrollBar();

    std::printf("lines:                 %d in batches of %d\n", list.GetCount(), kBatch);
    std::printf("total:                 %.0f ms\n", total.count());
    std::printf("longest batch:         %.1f ms (batch %d)\n", longest.count(), longestBatch);
    std::printf("mean batch:            %.1f ms\n", total.count() / (kLines / kBatch));
    std::printf("RSS growth:            %.1f bytes per line (%ld -> %ld bytes)\n",
                double(rssAfter - rssBefore) / kLines, rssBefore, rssAfter);
    std::printf("paints:                %d\n", counter.paints);
    std::printf("at the last line:      %s\n", bar->value() == bar->maximum() ? "yes" : "no");
    const bool filled = list.GetCount() == kLines;
    list.close();

    for (int size : {1000, 10000, 200000, 1000000})
        BatchCost(size, 0);
    BatchCost(200000, 200000);
    return filled ? 0 : 1;
}
