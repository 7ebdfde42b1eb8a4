#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class DnsUpdater;

// Runs a DnsUpdater on a thread of its own: a send may wait on the primary for seconds,
// which the protocol's loop must not. Ticks every 100 ms; when destroyed, sends what is
// still pending once more, then ends.
class DnsUpdaterThread
{
public:
    explicit DnsUpdaterThread(DnsUpdater& updater);
    ~DnsUpdaterThread();
    DnsUpdaterThread(const DnsUpdaterThread&) = delete;
    DnsUpdaterThread& operator=(const DnsUpdaterThread&) = delete;

private:
    void Loop();

    DnsUpdater& m_updater;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
