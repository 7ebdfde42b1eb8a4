/*
 * Runs a program as a child with its standard streams bound to files, and reaps it. ChildProcess
 * keeps the pid and, once reaped, the raw wait status. Start spawns the child, Signal sends it a
 * signal and Wait polls until a deadline. Kill, or the destructor, ends and reaps a child still
 * running, so no child outlives the object unreaped. RunToEnd puts these together: it writes the
 * input to a file, runs the program under a time limit and returns the exit code and captured
 * output.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace test {

using namespace std::chrono_literals;

ChildProcess::~ChildProcess()
{
    Kill();
}

// Empty paths become /dev/null. Output files are truncated and created owner-only, and the program
// is looked up on PATH with the current environment.
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& in,
                         const std::string& out, const std::string& err)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto orNull = [](const std::string& path) { return path.empty() ? "/dev/null" : path; };
    const std::string inPath = orNull(in), outPath = orNull(out), errPath = orNull(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Cleared so a restarted object does not report the previous child's status.
    m_status.reset();
    // On failure the pid becomes -1, which makes Signal, Wait and Kill do nothing.
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return m_pid > 0;
}

void ChildProcess::Signal(int number) const
{
    if (m_pid > 0)
        kill(m_pid, number);
}

// Polls every 5 ms without blocking. On timeout it returns empty and leaves the child running; a
// status already reaped is returned at once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (m_pid > 0 && !m_status) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        else if (std::chrono::steady_clock::now() >= until)
            break;
        else
            std::this_thread::sleep_for(5ms);
    }
    return m_status;
}

// Blocks until the killed child is reaped and keeps its status, so a later Wait returns it.
void ChildProcess::Kill()
{
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_status = status;
    }
}

bool ExitedWith(const std::optional<int>& status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

Outcome RunToEnd(const std::vector<std::string>& argv, const std::string& input,
                 const std::string& folder, std::chrono::milliseconds limit,
                 const std::string& prefix)
{
    const std::string in = folder + "/" + prefix + ".in", out = folder + "/" + prefix + ".out",
                      err = folder + "/" + prefix + ".err";
    WriteFile(in, input);
    Outcome outcome;
    ChildProcess process;
    if (!process.Start(argv, in, out, err))
        return outcome;
    const std::optional<int> status = process.Wait(limit);
    if (!status)
        return outcome; // killed as the process ends
    // Death by a signal gives code -1.
    outcome.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    outcome.out = ReadFile(out);
    outcome.err = ReadFile(err);
    return outcome;
}

} // namespace test
