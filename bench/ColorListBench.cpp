// A packet monitor's log in a shown colour list box: 1,000,000 lines in batches of 5000,
// each batch laid out and painted before the next (a plain program, not a Google Benchmark).
// Prints the total time, the longest batch and the memory the lines cost.
#include "ui/kit/CColorListBox.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>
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
        QStringList batch;
        batch.reserve(kBatch);
        for (int i = first; i < first + kBatch; ++i)
            batch << QStringLiteral("10.77.%1.%2 -> 10.77.1.1,协议类型UDP,收到时间:2026/12/12 "
                                    "17:%3:%4")
                         .arg(i / 256 % 256)
                         .arg(i % 256)
                         .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                         .arg(i % 60, 2, 10, QLatin1Char('0'));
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
    return list.GetCount() == kLines ? 0 : 1;
}
