/*
 * Runs a select loop on one thread over registered sockets, periodic timers and posted tasks. Each
 * pass builds the three descriptor sets under m_lock, takes its timeout from the nearest timer,
 * waits, then fires due timers, dispatches ready sockets and runs posted tasks, in that order.
 * Other threads change the lists under the same lock and cut the wait short through the eventfd.
 */
#include "ddns/EventLoop.h"

#include "ddns/EngineTask.h"
#include "ddns/SocketHandler.h"
#include "ddns/TimerHandler.h"
#include "platform/Clock.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// Each of the three sets watches at most this many sockets in a pass; later sockets asking for a
// full set are not watched in that pass.
constexpr size_t kMaxSocketsPerSet = 64;

// Has the timer come due? Unsigned differences stay right across the clock's wrap.
bool IsDue(std::uint32_t now, std::uint32_t lastFiring, std::uint32_t interval)
{
    // Example: lastFiring 0xFFFFFFF0 and now 5 after the wrap differ by 21, so a 20 ms interval is
    // due.
    return now - lastFiring >= interval;
}

} // namespace

EventLoop::EventLoop(Clock& clock, std::uint32_t longestWaitMs)
    : m_clock(clock), m_longestWait(longestWaitMs)
{
    // select takes any descriptor here, so an eventfd does what a connected socket pair
    // does where select takes only sockets. Without it the loop still notices new work
    // within its longest wait.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        m_longestWait = std::min(m_longestWait, kMaxWaitMs);
}

EventLoop::~EventLoop()
{
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

bool EventLoop::OnLoopThread() const
{
    // Before Run records its thread this holds a default id, which equals no running thread, so
    // every caller counts as off the loop.
    return m_loopThread.load() == std::this_thread::get_id();
}

void EventLoop::Wake()
{
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
    }
}

void EventLoop::DrainWake()
{
    std::uint64_t count = 0;
    // One read returns and clears the whole counter, so any number of wakes are consumed at once;
    // unread, the descriptor would stay readable and end every wait.
    [[maybe_unused]] const ssize_t n = read(m_wakeFd, &count, sizeof count);
}

void EventLoop::PostTask(std::shared_ptr<EngineTask> task)
{
    {
        std::lock_guard guard(m_lock);
        m_tasks.push_back(std::move(task));
    }
    Wake();
}

int EventLoop::AddTimer(std::uint32_t intervalMs, TimerHandler* handler)
{
    int id;
    {
        std::lock_guard guard(m_lock);
        // Timers and sockets share one counter starting at 1, so 0 never names an entry and
        // callers keep it as none.
        id = m_nextId++;
        m_timers.push_back({id, intervalMs, handler, m_clock.NowMs()});
    }
    // On the loop thread no wake is needed: the next pass recomputes its wait from the lists.
    if (!OnLoopThread())
        Wake();
    return id;
}

int EventLoop::AddSocket(int fd, int mask, SocketHandler* handler)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return 0;
    int id;
    {
        std::lock_guard guard(m_lock);
        id = m_nextId++;
        m_sockets.push_back({id, fd, mask, handler});
    }
    if (!OnLoopThread())
        Wake();
    return id;
}

void EventLoop::RemoveTimer(int id)
{
    std::lock_guard guard(m_lock);
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->id == id) {
            m_timers.erase(it);
            return;
        }
    }
}

void EventLoop::RemoveSocket(int id)
{
    std::lock_guard guard(m_lock);
    for (auto it = m_sockets.begin(); it != m_sockets.end(); ++it) {
        if (it->id == id) {
            m_sockets.erase(it);
            return;
        }
    }
}

void EventLoop::Stop()
{
    m_stop = true;
    Wake();
}

std::uint32_t EventLoop::ComputeWait(std::uint32_t now)
{
    std::uint32_t wait = m_longestWait;
    std::lock_guard guard(m_lock);
    for (const Timer& timer : m_timers) {
        if (IsDue(now, timer.lastFiring, timer.interval))
            return 0;
        // Example: interval 1000, lastFiring 500, now 1200: 700 ms have passed, so the wait is at
        // most 300. With no timers the longest wait stands.
        wait = std::min(wait, timer.interval - (now - timer.lastFiring));
    }
    return wait;
}

void EventLoop::Run()
{
    m_loopThread = std::this_thread::get_id();
    m_stop = false;
    do {
        fd_set sets[3];
        for (auto& set : sets)
            FD_ZERO(&set);
        int maxFd = -1;
        {
            std::lock_guard guard(m_lock);
            size_t counts[3] = {};
            for (const Socket& socket : m_sockets) {
                for (int k = 0; k < 3; ++k) {
                    // Mask bit k selects set k (1 read, 2 write, 4 error); a descriptor registered
                    // twice is set and counted once per set.
                    if ((socket.mask & (1 << k)) && counts[k] < kMaxSocketsPerSet &&
                        !FD_ISSET(socket.fd, &sets[k])) {
                        FD_SET(socket.fd, &sets[k]);
                        ++counts[k];
                        maxFd = std::max(maxFd, socket.fd);
                    }
                }
            }
        }
        // The wake descriptor goes only into this copy, which serves as the read set for select
        // and for DispatchSockets.
        fd_set wakeSet = sets[0];
        if (m_wakeFd >= 0) {
            FD_SET(m_wakeFd, &wakeSet);
            maxFd = std::max(maxFd, m_wakeFd);
        }

        const std::uint32_t wait = ComputeWait(m_clock.NowMs());
        timeval timeout{static_cast<time_t>(wait / 1000),
                        static_cast<suseconds_t>((wait % 1000) * 1000)};
        const int ready = select(maxFd + 1, &wakeSet, &sets[1], &sets[2],
                                 wait == kNoLongestWait ? nullptr : &timeout);
        // On a select error no sets are read and no timers fire; posted tasks still run before the
        // next pass.
        if (ready >= 0) {
            if (m_wakeFd >= 0 && FD_ISSET(m_wakeFd, &wakeSet))
                DrainWake();
            FireTimers();
            if (ready > 0)
                DispatchSockets(&wakeSet, &sets[1], &sets[2]);
        }
        RunTasks();
    } while (!m_stop);
}

void EventLoop::FireTimers()
{
    const std::uint32_t now = m_clock.NowMs();
    std::vector<int> due;
    {
        std::lock_guard guard(m_lock);
        for (const Timer& timer : m_timers)
            if (IsDue(now, timer.lastFiring, timer.interval))
                due.push_back(timer.id);
    }
    for (const int id : due) {
        TimerHandler* handler = nullptr;
        {
            // A handler earlier in this pass may have removed this timer.
            std::lock_guard guard(m_lock);
            for (Timer& timer : m_timers) {
                if (timer.id != id)
                    continue;
                // Keep to the timer's own schedule so that periodic firings do not drift;
                // after a long stall, start the schedule again from now.
                const std::uint32_t next = timer.lastFiring + timer.interval;
                // Example: interval 1000, lastFiring 0: at now 1100 lastFiring becomes 1000, next
                // due at 2000; at now 3500 it becomes 3500.
                timer.lastFiring = IsDue(now, next, timer.interval) ? now : next;
                handler = timer.handler;
                break;
            }
        }
        if (handler)
            handler->OnTimer();
    }
}

void EventLoop::DispatchSockets(const void* readSet, const void* writeSet, const void* errorSet)
{
    const fd_set* sets[3] = {static_cast<const fd_set*>(readSet),
                             static_cast<const fd_set*>(writeSet),
                             static_cast<const fd_set*>(errorSet)};
    std::vector<std::pair<int, int>> ready; // id, flags
    {
        std::lock_guard guard(m_lock);
        for (const Socket& socket : m_sockets) {
            int flags = 0;
            for (int k = 0; k < 3; ++k)
                if ((socket.mask & (1 << k)) && FD_ISSET(socket.fd, sets[k]))
                    flags |= 1 << k;
            if (flags)
                ready.emplace_back(socket.id, flags);
        }
    }
    for (const auto& [id, flags] : ready) {
        SocketHandler* handler = nullptr;
        {
            std::lock_guard guard(m_lock);
            for (const Socket& socket : m_sockets)
                if (socket.id == id)
                    handler = socket.handler;
        }
        if (handler)
            handler->OnEvent(flags);
    }
}

void EventLoop::RunTasks()
{
    std::vector<std::shared_ptr<EngineTask>> tasks;
    {
        std::lock_guard guard(m_lock);
        // The swap empties the queue under the lock; tasks posted while these run wait for the
        // next pass, which their wake keeps from sleeping.
        tasks.swap(m_tasks);
    }
    for (const auto& task : tasks) {
        task->Execute();
        // SetEvent is called for each task only after its Execute has returned.
        task->SetEvent();
    }
}
