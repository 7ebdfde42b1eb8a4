/*
 * Runs ping series one at a time on a background thread. Request stores the next series under the
 * mutex and wakes the thread. ThreadMain copies the request out, runs PingEngine::Run outside the
 * lock, then calls Done. The destructor sets quit and the stop flag and joins.
 */
#include "tools/PingWorker.h"

#include <utility>

PingWorker::PingWorker() : m_thread([this] { ThreadMain(); }) {}

PingWorker::~PingWorker()
{
    {
        std::lock_guard lock(m_lock);
        m_quit = true;
    }
    m_stop = true;
    m_wake.notify_one();
    m_thread.join();
}

void PingWorker::Request(std::uint32_t count, std::string host, PingEngine::Output output,
                         Done done)
{
    {
        std::lock_guard lock(m_lock);
        m_count = count;
        m_host = std::move(host);
        m_output = std::move(output);
        m_done = std::move(done);
        m_work = true;
    }
    m_wake.notify_one();
}

void PingWorker::ThreadMain()
{
    for (;;) {
        std::string host;
        std::uint32_t count = 0;
        PingEngine::Output output;
        Done done;
        {
            std::unique_lock lock(m_lock);
            // A quit wins over pending work, so no new series starts once destruction has begun.
            // Copying the fields lets Request overwrite them while a series runs.
            m_wake.wait(lock, [this] { return m_quit || m_work; });
            if (m_quit)
                return;
            m_work = false;
            host = m_host;
            count = m_count;
            output = m_output;
            done = m_done;
        }
        const bool loopRan = PingEngine::Run(host, count, output, m_stop);
        if (done)
            done(loopRan);
    }
}
