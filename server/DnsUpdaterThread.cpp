/*
 * Drives a DnsUpdater from a thread of its own. Loop calls Tick, then waits up to 100 ms on
 * m_wake. The destructor sets m_stop under m_mutex and notifies, ending the wait early.
 */
#include "server/DnsUpdaterThread.h"

#include "server/DnsUpdater.h"

#include <chrono>

// m_thread is declared last, so the other members are initialised before Loop starts running.
DnsUpdaterThread::DnsUpdaterThread(DnsUpdater& updater)
    : m_updater(updater), m_thread([this] { Loop(); })
{
}

DnsUpdaterThread::~DnsUpdaterThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void DnsUpdaterThread::Loop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        lock.unlock();
        m_updater.Tick();
        lock.lock();
        m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; });
    }
    lock.unlock();
    if (m_updater.Pending())
        m_updater.Flush();
}
