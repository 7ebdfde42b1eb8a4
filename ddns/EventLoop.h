#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Clock;
class EngineTask;
class SocketHandler;
class TimerHandler;

// The engine thread's select loop: sockets, periodic timers on the wrapping millisecond
// clock, and tasks posted from other threads. One lock guards the three lists and is
// never held while a handler or a task runs.
class EventLoop
{
public:
    static constexpr std::uint32_t kMaxWaitMs = 5000;
    // For a loop that need not look at the clock unasked: it sleeps until a timer is due,
    // a descriptor is ready or work is posted.
    static constexpr std::uint32_t kNoLongestWait = UINT32_MAX;

    explicit EventLoop(Clock& clock, std::uint32_t longestWaitMs = kMaxWaitMs);
    virtual ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop holds the task until it has run; a poster that waits keeps its own share.
    virtual void PostTask(std::shared_ptr<EngineTask> task);
    // Handlers are not owned either; remove them before they go.
    virtual int AddTimer(std::uint32_t intervalMs, TimerHandler* handler);
    virtual int AddSocket(int fd, int mask, SocketHandler* handler);
    virtual void RemoveTimer(int id);
    virtual void RemoveSocket(int id);
    virtual void Run();
    virtual void Stop();

    // Makes a waiting pass look at the clock again (tests move a manual clock).
    void Wake();
    bool OnLoopThread() const;

private:
    struct Timer
    {
        int id;
        std::uint32_t interval;
        TimerHandler* handler;
        std::uint32_t lastFiring;
    };
    struct Socket
    {
        int id;
        int fd;
        int mask;
        SocketHandler* handler;
    };

    std::uint32_t ComputeWait(std::uint32_t now);
    void FireTimers();
    void DispatchSockets(const void* readSet, const void* writeSet, const void* errorSet);
    void RunTasks();
    void DrainWake();

    Clock& m_clock;
    std::uint32_t m_longestWait;
    mutable std::mutex m_lock;
    std::list<Timer> m_timers;
    std::list<Socket> m_sockets;
    std::vector<std::shared_ptr<EngineTask>> m_tasks;
    int m_nextId = 1;
    std::atomic<bool> m_stop{false};
    int m_wakeFd = -1;
    std::atomic<std::thread::id> m_loopThread{};
};
