/*
 * Runs the Executor contract on the Qt event loop, with m_context as the receiver of posted tasks
 * and parent of every timer and socket notifier. Timer and watch ids come from one counter
 * starting at 1, so none is 0. Quit records a pending flag so that a Quit issued before Run still
 * makes Run return.
 */
#include "app/QtExecutor.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

QtExecutor::QtExecutor(std::unique_ptr<QCoreApplication> app)
    : m_app(std::move(app)), m_context(std::make_unique<QObject>())
{
}

QtExecutor::QtExecutor() : QtExecutor(nullptr) {}

QtExecutor::~QtExecutor() = default;

void QtExecutor::Post(std::function<void()> task)
{
    QMetaObject::invokeMethod(m_context.get(), std::move(task), Qt::QueuedConnection);
}

int QtExecutor::AddTimer(unsigned intervalMs, TimerMode mode, std::function<void()> callback)
{
    // Timers and watches share m_nextId, so an id never names both a timer and a notifier.
    const int id = m_nextId++;
    auto* timer = new QTimer(m_context.get());
    timer->setSingleShot(mode == TimerMode::SingleShot);
    timer->setInterval(static_cast<int>(intervalMs));
    // The timer carries only its id; FireTimer looks it up, so a timer removed meanwhile does
    // nothing.
    QObject::connect(timer, &QTimer::timeout, m_context.get(), [this, id] { FireTimer(id); });
    m_timers.emplace(id, Timer{timer, mode, std::move(callback)});
    timer->start();
    return id;
}

void QtExecutor::RemoveTimer(int id)
{
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second.timer->stop();
    // The timer may be emitting the signal that got us here.
    it->second.timer->deleteLater();
    m_timers.erase(it);
}

void QtExecutor::FireTimer(int id)
{
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    std::function<void()> callback;
    // A single shot is removed before its callback runs, so the callback may add a timer or remove
    // this id without effect on it; a repeating timer's callback is copied because it may remove
    // its own timer.
    if (it->second.mode == TimerMode::SingleShot) {
        callback = std::move(it->second.callback);
        RemoveTimer(id);
    } else {
        callback = it->second.callback;
    }
    callback();
}

int QtExecutor::WatchFd(int fd, std::function<void()> onReadable)
{
    const int id = m_nextId++;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, m_context.get());
    QObject::connect(notifier, &QSocketNotifier::activated, m_context.get(),
                     [onReadable = std::move(onReadable)] { onReadable(); });
    m_notifiers.emplace(id, notifier);
    return id;
}

void QtExecutor::UnwatchFd(int id)
{
    const auto it = m_notifiers.find(id);
    if (it == m_notifiers.end())
        return;
    // Disabling stops further activations before the deferred deletion takes place.
    it->second->setEnabled(false);
    it->second->deleteLater();
    m_notifiers.erase(it);
}

int QtExecutor::Run()
{
    // A Quit before Run is honoured here, since exiting a loop that is not yet running has no
    // effect.
    if (m_quitPending.exchange(false))
        return m_exitCode;
    const int code = QCoreApplication::exec();
    m_quitPending = false;
    return code;
}

void QtExecutor::Quit(int exitCode)
{
    if (QThread::currentThread() != m_context->thread()) {
        // Quit from another thread is re-posted so that the state below is set on the loop's
        // thread.
        Post([this, exitCode] { Quit(exitCode); });
        return;
    }
    m_exitCode = exitCode;
    m_quitPending = true;
    // Not quit(): that first asks every window to close, and a window could refuse. This
    // also ends the loops of modal dialogs.
    QCoreApplication::exit(exitCode);
}
