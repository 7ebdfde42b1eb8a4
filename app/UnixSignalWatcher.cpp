#include "app/UnixSignalWatcher.h"

#include "app/Executor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Process-wide: the handler can reach nothing else. Made once and kept.
int g_pipe[2] = {-1, -1};

void OnSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &number, 1);
    errno = savedErrno;
}

} // namespace

UnixSignalWatcher::UnixSignalWatcher(Executor& executor, std::initializer_list<int> signalNumbers,
                                     std::function<void(int)> onSignal)
    : m_executor(executor), m_onSignal(std::move(onSignal))
{
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_watch = m_executor.WatchFd(g_pipe[0], [this] { ReadPipe(); });
    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : signalNumbers) {
        struct sigaction previous
        {
        };
        if (sigaction(number, &action, &previous) == 0)
            m_previous.emplace_back(number, previous);
    }
}

UnixSignalWatcher::~UnixSignalWatcher()
{
    for (const auto& [number, previous] : m_previous)
        sigaction(number, &previous, nullptr);
    if (m_watch != 0)
        m_executor.UnwatchFd(m_watch);
    // What came in but was not read would reach the next watcher.
    unsigned char number = 0;
    while (g_pipe[0] >= 0 && read(g_pipe[0], &number, 1) == 1) {
    }
}

void UnixSignalWatcher::ReadPipe()
{
    unsigned char number = 0;
    while (read(g_pipe[0], &number, 1) == 1)
        m_onSignal(number);
}
