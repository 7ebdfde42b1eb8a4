#pragma once

#include "platform/LocalInterface.h"
#include "tools/IpMonitorReceiver.h"
#include "tools/PacketSource.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// A monitoring run: for a number of seconds, every IPv4 packet to the local address, or
// from it and not to 255.0.x.x, is counted and reported to the receiver. One run at a
// time per monitor; the process has one monitor, so a run outlives the window that
// started it and a window opened later receives the rest of it.
class IpMonitor
{
public:
    using WallClock = std::function<std::time_t()>;
    using SourceFactory =
        std::function<std::unique_ptr<PacketSource>(const LocalInterface&, std::string& error)>;

    // Packets reach the receiver at least this often while they come.
    static constexpr int kBatchMs = 100;

    // Defaults: live capture (OpenLiveCapture) and the system's clock.
    explicit IpMonitor(SourceFactory openSource = {}, WallClock clock = {});
    // Ends a run without reporting its end.
    ~IpMonitor();
    IpMonitor(const IpMonitor&) = delete;
    IpMonitor& operator=(const IpMonitor&) = delete;

    static IpMonitor& Instance();

    // The receiver of what is left of the current run and of later runs.
    void SetReceiver(IpMonitorReceiver* receiver);
    // Forgets the receiver if it is this one; when it returns, no call to it is under way.
    void RemoveReceiver(IpMonitorReceiver* receiver);

    bool IsRunning() const { return m_bRunning.load(); }
    // Starts a run of the given seconds on the interface; false when one is going. The
    // capture is on when it returns; when it cannot be had, the receiver hears of it and
    // the run is over.
    bool Start(const LocalInterface& where, std::uint32_t seconds);

private:
    void Run(std::unique_ptr<PacketSource> source, LocalInterface where, std::uint32_t seconds,
             std::time_t start);
    template <typename Report> void Deliver(Report report);

    const SourceFactory m_openSource;
    const WallClock m_clock;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_quit{false};
    std::mutex m_receiverLock;
    IpMonitorReceiver* m_receiver = nullptr;
    std::mutex m_startLock;
    std::thread m_thread;
};
