#pragma once

#include "tools/PingEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The thread of one ping dialog: runs one series at a time on request. Its destruction
// stops a running series and joins the thread.
class PingWorker
{
public:
    // Called on the worker thread when a series has ended; true when its loop ran.
    using Done = std::function<void(bool loopRan)>;

    PingWorker();
    ~PingWorker();
    PingWorker(const PingWorker&) = delete;
    PingWorker& operator=(const PingWorker&) = delete;

    // Starts a series; the caller sends no new one before the last reported Done.
    void Request(std::uint32_t count, std::string host, PingEngine::Output output, Done done);

private:
    void ThreadMain();

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_quit = false;
    bool m_work = false;
    std::atomic<bool> m_stop{false};
    std::string m_host;
    std::uint32_t m_count = 0;
    PingEngine::Output m_output;
    Done m_done;
    // Last, so that it starts after the fields above exist.
    std::thread m_thread;
};
