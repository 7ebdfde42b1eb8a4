#pragma once

#include "app/Executor.h"

#include <atomic>
#include <map>
#include <memory>

class QCoreApplication;
class QObject;
class QSocketNotifier;
class QTimer;

// The main thread's loop on the Qt event loop of the windowed client: posts become queued
// calls, timers QTimers, watched descriptors socket notifiers.
class QtExecutor : public Executor
{
public:
    // Runs on the application that exists.
    QtExecutor();
    // Owns the application.
    explicit QtExecutor(std::unique_ptr<QCoreApplication> app);
    ~QtExecutor() override;
    QtExecutor(const QtExecutor&) = delete;
    QtExecutor& operator=(const QtExecutor&) = delete;

    void Post(std::function<void()> task) override;
    int AddTimer(unsigned intervalMs, TimerMode mode, std::function<void()> callback) override;
    void RemoveTimer(int id) override;
    int WatchFd(int fd, std::function<void()> onReadable) override;
    void UnwatchFd(int id) override;
    int Run() override;
    void Quit(int exitCode) override;

private:
    struct Timer
    {
        QTimer* timer;
        TimerMode mode;
        std::function<void()> callback;
    };

    void FireTimer(int id);

    std::unique_ptr<QCoreApplication> m_app;
    // Receives the posts and parents the timers and notifiers; goes before the application.
    std::unique_ptr<QObject> m_context;
    std::map<int, Timer> m_timers;
    std::map<int, QSocketNotifier*> m_notifiers;
    int m_nextId = 1;
    std::atomic<bool> m_quitPending{false};
    std::atomic<int> m_exitCode{0};
};
