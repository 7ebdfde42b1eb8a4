#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

// A program run as a process of the test: standard input from a file, standard output and
// error into files ("" stands for /dev/null). The program is looked up on the PATH when
// its name has no "/". A process still running when this ends is killed.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when it could not be started.
    bool Start(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
               const std::string& err);

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int number) const;
    // The wait status once the process has ended, or nothing after the deadline.
    std::optional<int> Wait(std::chrono::milliseconds deadline);
    // Ends it with SIGKILL unless it has ended already.
    void Kill();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// True when the wait status says the process exited with this code.
bool ExitedWith(const std::optional<int>& status, int code);

struct Outcome
{
    int code = -1; // -1: did not end in time (it was killed), or ended by a signal
    std::string out;
    std::string err;
};

// Runs a program to its end with input as its standard input; its output passes through
// files in folder (named by prefix). One still running after limit is killed.
Outcome RunToEnd(const std::vector<std::string>& argv, const std::string& input,
                 const std::string& folder, std::chrono::milliseconds limit,
                 const std::string& prefix = "run");

} // namespace test
