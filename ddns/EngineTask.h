#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

// Work handed to the engine thread. The loop runs Execute and then sets the task's event,
// which a caller on another thread may wait for.
class EngineTask
{
public:
    virtual ~EngineTask() = default;
    virtual void Execute() = 0;

    void SetEvent()
    {
        std::lock_guard guard(m_mutex);
        m_done = true;
        m_cv.notify_all();
    }
    // Waits for the event and resets it, so that the task can be posted again.
    void WaitEvent()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
        m_done = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

class FunctionTask : public EngineTask
{
public:
    explicit FunctionTask(std::function<void()> function) : m_function(std::move(function)) {}
    void Execute() override { m_function(); }

private:
    std::function<void()> m_function;
};
