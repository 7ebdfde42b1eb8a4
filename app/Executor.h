#pragma once

#include <functional>

// The loop of the client's main thread as the spine sees it: work posted from any thread,
// timers, and descriptors to watch. CoreExecutor runs it without Qt (the headless client),
// QtExecutor on the Qt event loop of the windowed client.
class Executor
{
public:
    enum class TimerMode
    {
        Repeating,
        SingleShot
    };

    virtual ~Executor() = default;

    // Any thread: runs the task on the loop thread, after the tasks posted before it.
    virtual void Post(std::function<void()> task) = 0;
    // Loop thread: calls back every intervalMs, or once; the id is never 0.
    virtual int AddTimer(unsigned intervalMs, TimerMode mode, std::function<void()> callback) = 0;
    // Loop thread: harmless for a timer that has fired its single shot or is gone.
    virtual void RemoveTimer(int id) = 0;
    // Loop thread: calls back while the descriptor has data to read; the id is never 0.
    virtual int WatchFd(int fd, std::function<void()> onReadable) = 0;
    virtual void UnwatchFd(int id) = 0;
    // Runs the loop until Quit; returns Quit's exit code.
    virtual int Run() = 0;
    // Any thread: ends the running loop, or the next Run when none runs yet. Tasks posted
    // before may or may not run first.
    virtual void Quit(int exitCode) = 0;
};
