#include "app/CoreExecutor.h"

#include "ddns/EngineTask.h"
#include "ddns/SocketHandler.h"
#include "ddns/TimerHandler.h"
#include "platform/Clock.h"

class CoreExecutor::Timer : public TimerHandler
{
public:
    Timer(CoreExecutor& owner, TimerMode mode, std::function<void()> callback)
        : m_owner(owner), m_mode(mode), m_callback(std::move(callback))
    {
    }
    // The callback may remove this timer: nothing here is touched after it.
    void OnTimer() override { m_owner.FireTimer(m_id); }

    CoreExecutor& m_owner;
    TimerMode m_mode;
    std::function<void()> m_callback;
    int m_id = 0;
};

class CoreExecutor::Watch : public SocketHandler
{
public:
    explicit Watch(std::function<void()> onReadable) : m_onReadable(std::move(onReadable)) {}
    void OnEvent(int) override
    {
        // A copy: the callback may end this watch.
        const std::function<void()> onReadable = m_onReadable;
        onReadable();
    }

private:
    std::function<void()> m_onReadable;
};

// Every wait of the main thread's loop has a cause: a timer, a descriptor or a post.
CoreExecutor::CoreExecutor(Clock& clock) : m_loop(clock, EventLoop::kNoLongestWait) {}

CoreExecutor::CoreExecutor() : CoreExecutor(Clock::System()) {}

CoreExecutor::~CoreExecutor()
{
    for (const auto& [id, timer] : m_timers)
        m_loop.RemoveTimer(id);
    for (const auto& [id, watch] : m_watches)
        m_loop.RemoveSocket(id);
}

void CoreExecutor::Post(std::function<void()> task)
{
    m_loop.PostTask(std::make_shared<FunctionTask>(std::move(task)));
}

int CoreExecutor::AddTimer(unsigned intervalMs, TimerMode mode, std::function<void()> callback)
{
    auto timer = std::make_unique<Timer>(*this, mode, std::move(callback));
    const int id = m_loop.AddTimer(intervalMs, timer.get());
    timer->m_id = id;
    m_timers.emplace(id, std::move(timer));
    return id;
}

void CoreExecutor::RemoveTimer(int id)
{
    if (m_timers.erase(id))
        m_loop.RemoveTimer(id);
}

void CoreExecutor::FireTimer(int id)
{
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    std::function<void()> callback;
    if (it->second->m_mode == TimerMode::SingleShot) {
        callback = std::move(it->second->m_callback);
        RemoveTimer(id);
    } else {
        callback = it->second->m_callback;
    }
    callback();
}

int CoreExecutor::WatchFd(int fd, std::function<void()> onReadable)
{
    auto watch = std::make_unique<Watch>(std::move(onReadable));
    const int id = m_loop.AddSocket(fd, SocketHandler::kRead, watch.get());
    if (id != 0)
        m_watches.emplace(id, std::move(watch));
    return id;
}

void CoreExecutor::UnwatchFd(int id)
{
    // The watch may be running its callback: that works on a copy.
    if (m_watches.erase(id))
        m_loop.RemoveSocket(id);
}

int CoreExecutor::Run()
{
    m_loop.Run();
    return m_exitCode;
}

void CoreExecutor::Quit(int exitCode)
{
    m_exitCode = exitCode;
    // A posted stop is not lost when the loop has yet to start: it runs in the first pass.
    Post([this] { m_loop.Stop(); });
}
