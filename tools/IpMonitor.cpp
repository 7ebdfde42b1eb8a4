#include "tools/IpMonitor.h"

#include "config/Logger.h"
#include "tools/LiveCapture.h"
#include "tools/PacketStatistics.h"

#include <chrono>
#include <cstring>

namespace {

// Also how late a quiet run notices that its time is up.
constexpr int kWaitMs = 50;
// A batch this large goes out at once.
constexpr std::size_t kMaxBatch = 8192;

} // namespace

IpMonitor::IpMonitor(SourceFactory openSource, WallClock clock)
    : m_openSource(openSource ? std::move(openSource) : SourceFactory(&OpenLiveCapture)),
      m_clock(clock ? std::move(clock) : WallClock([] { return std::time(nullptr); }))
{
}

IpMonitor::~IpMonitor()
{
    m_quit = true;
    std::lock_guard guard(m_startLock);
    if (m_thread.joinable())
        m_thread.join();
}

IpMonitor& IpMonitor::Instance()
{
    static IpMonitor monitor;
    return monitor;
}

void IpMonitor::SetReceiver(IpMonitorReceiver* receiver)
{
    std::lock_guard guard(m_receiverLock);
    m_receiver = receiver;
}

void IpMonitor::RemoveReceiver(IpMonitorReceiver* receiver)
{
    std::lock_guard guard(m_receiverLock);
    if (m_receiver == receiver)
        m_receiver = nullptr;
}

template <typename Report> void IpMonitor::Deliver(Report report)
{
    // Held while the receiver runs, so that RemoveReceiver waits for a call under way.
    std::lock_guard guard(m_receiverLock);
    if (m_receiver)
        report(*m_receiver);
}

bool IpMonitor::Start(const LocalInterface& where, std::uint32_t seconds)
{
    std::lock_guard guard(m_startLock);
    bool idle = false;
    if (!m_bRunning.compare_exchange_strong(idle, true))
        return false;
    // The last run has cleared the flag and is at most reporting its end.
    if (m_thread.joinable())
        m_thread.join();
    const std::time_t start = m_clock();
    // Opened here, so that the capture is on when Start returns: nothing sent after it is
    // missed.
    std::string error;
    std::unique_ptr<PacketSource> source = m_openSource(where, error);
    if (!source) {
        QEL_LOG(LogLevel::Errr, "IP monitor: no capture on " + where.name + ": " + error);
        m_bRunning = false;
        Deliver([](IpMonitorReceiver& receiver) { receiver.OnMonitorError(); });
        return true;
    }
    m_thread = std::thread(&IpMonitor::Run, this, std::move(source), where, seconds, start);
    return true;
}

void IpMonitor::Run(std::unique_ptr<PacketSource> source, LocalInterface where,
                    std::uint32_t seconds, std::time_t start)
{
    std::string error;
    const auto timeIsUp = [&](std::time_t now) {
        return now - start >= static_cast<std::time_t>(seconds);
    };
    PacketStatistics statistics;
    std::vector<CapturedPacket> batch;
    bool ended = false;
    const PacketSource::Sink keep = [&](const std::uint8_t* ip, std::size_t length) {
        if (ended || length < sizeof CapturedPacket::header)
            return;
        // The time is tested between packets: a packet after it is not counted.
        const std::time_t now = m_clock();
        if (timeIsUp(now)) {
            ended = true;
            return;
        }
        std::uint32_t source = 0;
        std::uint32_t destination = 0;
        std::memcpy(&source, ip + 12, 4);
        std::memcpy(&destination, ip + 16, 4);
        const bool toBroadcastNet = ip[16] == 255 && ip[17] == 0;
        if (destination != where.address && (source != where.address || toBroadcastNet))
            return;
        statistics.Count(source, destination, ip[9]);
        CapturedPacket& packet = batch.emplace_back();
        packet.arrival = now;
        std::memcpy(packet.header, ip, sizeof packet.header);
    };

    using Steady = std::chrono::steady_clock;
    auto lastBatch = Steady::now();
    while (!ended && !m_quit) {
        if (!source->Dispatch(kWaitMs, keep, error)) {
            QEL_LOG(LogLevel::Errr, "IP monitor: capture on " + where.name + " failed: " + error);
            m_bRunning = false;
            Deliver([](IpMonitorReceiver& receiver) { receiver.OnMonitorError(); });
            return;
        }
        // A quiet network ends the run on time too, not at the next packet.
        ended = ended || timeIsUp(m_clock());
        const auto now = Steady::now();
        if (!batch.empty() && (ended || batch.size() >= kMaxBatch ||
                               now - lastBatch >= std::chrono::milliseconds(kBatchMs))) {
            Deliver([&batch](IpMonitorReceiver& receiver) {
                receiver.OnMonitorPackets(std::move(batch));
            });
            batch = {};
            lastBatch = now;
        }
    }
    if (m_quit)
        return;
    const PacketSource::Counters counters = source->Statistics();
    source.reset();
    QEL_LOG(LogLevel::Info, "IP monitor: " + std::to_string(counters.seen) + " packets seen, " +
                                std::to_string(counters.dropped) + " dropped by the kernel");
    m_bRunning = false;
    Deliver([&](IpMonitorReceiver& receiver) {
        receiver.OnMonitorEnd(statistics.Entries(), counters);
    });
}
