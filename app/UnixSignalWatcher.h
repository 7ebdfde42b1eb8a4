#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <vector>

class Executor;

// Delivers the given signals on the executor's loop thread: the handler only writes the
// number into a pipe, which the loop watches. One watcher at a time; it puts the signals'
// earlier actions back when it goes.
class UnixSignalWatcher
{
public:
    UnixSignalWatcher(Executor& executor, std::initializer_list<int> signalNumbers,
                      std::function<void(int)> onSignal);
    ~UnixSignalWatcher();
    UnixSignalWatcher(const UnixSignalWatcher&) = delete;
    UnixSignalWatcher& operator=(const UnixSignalWatcher&) = delete;

private:
    void ReadPipe();

    Executor& m_executor;
    std::function<void(int)> m_onSignal;
    int m_watch = 0;
    std::vector<std::pair<int, struct sigaction>> m_previous;
};
