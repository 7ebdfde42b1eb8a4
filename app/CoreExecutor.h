#pragma once

#include "app/Executor.h"
#include "ddns/EventLoop.h"

#include <atomic>
#include <map>
#include <memory>

class Clock;

// The main thread's loop without Qt: the engine's select loop over an eventfd for posts,
// with timers on the given clock (CLOCK_BOOTTIME unless a test hands it its own).
class CoreExecutor : public Executor
{
public:
    explicit CoreExecutor(Clock& clock);
    CoreExecutor();
    ~CoreExecutor() override;
    CoreExecutor(const CoreExecutor&) = delete;
    CoreExecutor& operator=(const CoreExecutor&) = delete;

    void Post(std::function<void()> task) override;
    int AddTimer(unsigned intervalMs, TimerMode mode, std::function<void()> callback) override;
    void RemoveTimer(int id) override;
    int WatchFd(int fd, std::function<void()> onReadable) override;
    void UnwatchFd(int id) override;
    int Run() override;
    void Quit(int exitCode) override;

    // Makes a waiting loop look at its clock again (tests move a manual clock).
    void Wake() { m_loop.Wake(); }

private:
    class Timer;
    class Watch;

    void FireTimer(int id);

    EventLoop m_loop;
    std::map<int, std::unique_ptr<Timer>> m_timers;
    std::map<int, std::unique_ptr<Watch>> m_watches;
    std::atomic<int> m_exitCode{0};
};
