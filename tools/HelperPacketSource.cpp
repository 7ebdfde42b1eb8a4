/*
 * Runs the capture helper as a child process with its stdout and stderr on two pipes, then decodes
 * the record stream it writes. Open spawns it with an empty environment, the interface name and
 * dotted address as arguments, and waits up to kStartMs until a start record sets m_linkType.
 * Dispatch polls the output pipe, ReadSome feeds bytes to m_reader, and TakeRecords hands each
 * packet's IP part to the sink. At end of file the helper's stderr line becomes the error, and
 * Stop closes both pipes and reaps the helper, signalling SIGTERM and then SIGKILL.
 */
#include "tools/HelperPacketSource.h"

#include "tools/CaptureRecord.h"
#include "tools/MonitorText.h"
#include "tools/PcapSource.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char kHelperName[] = "qelclient-capture";
// How long a helper may take to open its capture before it counts as failed.
constexpr int kStartMs = 5000;
// How long an ending helper may take to say why and to exit.
constexpr int kEndMs = 1000;
// Enough for the helper's one line of error.
constexpr std::size_t kMaxErrorBytes = 512;

} // namespace

std::string HelperPacketSource::FindHelper()
{
    std::error_code failed;
    // On Linux /proc/self/exe resolves to the running executable; when it cannot be read the
    // result is empty, meaning no helper.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed)
        return {};
    return FindHelperFor(self.parent_path().string());
}

std::string HelperPacketSource::FindHelperFor(const std::string& executableDir)
{
    const std::filesystem::path dir = executableDir;
    // A relative libexec path is taken from the executable's parent folder: with a value such as
    // libexec and dir /opt/q/bin, the second candidate normalises to
    // /opt/q/libexec/qelclient/qelclient-capture.
    const std::filesystem::path libexec = QEL_LIBEXECDIR;
    const std::filesystem::path candidates[] = {
        dir / kHelperName,
        (libexec.is_absolute() ? libexec : dir / ".." / libexec) / "qelclient" / kHelperName};
    // The first executable candidate wins, so a helper beside the executable is preferred to the
    // installed one.
    for (const std::filesystem::path& candidate : candidates)
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.lexically_normal().string();
    return {};
}

std::unique_ptr<PacketSource>
HelperPacketSource::Open(const LocalInterface& where, const std::string& helper, std::string& error)
{
    if (helper.empty()) {
        error = std::string(kHelperName) + " not found";
        return nullptr;
    }
    // The out pipe carries the records and the err pipe carries the helper's error line; the
    // parent's ends are close-on-exec, and only the dup2 copies on 1 and 2 reach the helper.
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = "no pipe";
        return nullptr;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        error = "no pipe";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An empty mask and default handling of SIGPIPE and SIGTERM in the child mean nothing blocked
    // or ignored here keeps the helper from ending on Reap's SIGTERM or on a closed pipe.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string name = where.name;
    std::string address = DottedAddress(where.address);
    std::string program = helper;
    char* argv[] = {program.data(), name.data(), address.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must be closed, or reads would never see end of file when the helper
    // exits; they are closed before the spawn result is checked, so both paths release them.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        // posix_spawn returns the error number itself instead of setting errno.
        error = "cannot start " + helper + ": " + std::strerror(spawned);
        return nullptr;
    }
    // From here the source owns the pid and both descriptors, so every early return below destroys
    // it, which closes the pipes and reaps the helper.
    std::unique_ptr<HelperPacketSource> source(new HelperPacketSource(pid, out[0], err[0]));

    // The capture is on once the start record is here.
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(kStartMs);
    // m_linkType stays -1 until a start record arrives; with a null sink TakeRecords returns right
    // after that record, leaving later records in m_reader for Dispatch.
    while (source->m_linkType < 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) {
            error = std::string(kHelperName) + " did not start its capture";
            return nullptr;
        }
        pollfd wait{source->m_out, POLLIN, 0};
        // On EINTR the loop runs again and the wait is recomputed from the deadline.
        if (poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            error = "poll failed";
            return nullptr;
        }
        // A helper that exits before starting makes ReadSome hit end of file and put the helper's
        // own error line into error.
        if (wait.revents != 0 && (!source->ReadSome(error) || !source->TakeRecords(nullptr, error)))
            return nullptr;
    }
    return source;
}

HelperPacketSource::HelperPacketSource(pid_t pid, int out, int err)
    : m_pid(pid), m_out(out), m_err(err)
{
}

HelperPacketSource::~HelperPacketSource()
{
    Stop();
}

void HelperPacketSource::Stop()
{
    // The pipes are closed before the signal, so a helper blocked writing to a full pipe is also
    // ended by SIGPIPE.
    if (m_out >= 0)
        close(m_out);
    if (m_err >= 0)
        close(m_err);
    // Setting -1 marks them closed, so a second Stop touches no descriptor.
    m_out = m_err = -1;
    if (m_pid > 0) {
        Reap(SIGTERM);
        m_pid = -1;
    }
}

int HelperPacketSource::Reap(int signal)
{
    // Signal 0, as HelperEnded passes it, only tests the pid and sends nothing.
    kill(m_pid, signal);
    // The helper ends at once on SIGTERM; one that does not is not waited for long.
    int status = 0;
    // Polls every 10 ms, about 100 tries within kEndMs; a waitpid error other than EINTR returns
    // the status as it stands, 0.
    for (int waited = 0; waited < kEndMs; waited += 10) {
        const pid_t ended = waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid || (ended < 0 && errno != EINTR))
            return status;
        usleep(10'000);
    }
    kill(m_pid, SIGKILL);
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string HelperPacketSource::HelperEnded()
{
    // Its one line of error, read only after it ended: it writes nothing else there.
    std::string text;
    char chunk[256];
    // Each poll waits up to kEndMs, so a helper that keeps stderr open but silent ends the read
    // after that, and kMaxErrorBytes bounds the text.
    while (text.size() < kMaxErrorBytes) {
        pollfd wait{m_err, POLLIN, 0};
        if (poll(&wait, 1, kEndMs) <= 0)
            break;
        const ssize_t got = read(m_err, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    // No signal is sent since stdout has already closed, but a helper still alive after kEndMs is
    // killed.
    const int status = Reap(0);
    m_pid = -1;
    // Keeps only the first line and turns control bytes into spaces, so "no such device\n" becomes
    // "no such device" and fits one log line.
    text = text.substr(0, std::min(text.size(), kMaxErrorBytes));
    text = text.substr(0, text.find('\n'));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    if (!text.empty())
        return text;
    // Without text the wait status speaks: exit(2) gives "qelclient-capture ended with code 2".
    if (WIFEXITED(status))
        return std::string(kHelperName) + " ended with code " + std::to_string(WEXITSTATUS(status));
    return std::string(kHelperName) + " ended by a signal";
}

bool HelperPacketSource::ReadSome(std::string& error)
{
    // One read takes at most kReadSize bytes, enough for one whole record.
    std::uint8_t chunk[CaptureRecordReader::kReadSize];
    ssize_t got;
    do
        got = read(m_out, chunk, sizeof chunk);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = "cannot read from " + std::string(kHelperName);
        return false;
    }
    // End of file means every write end is closed: the helper exited or closed its stdout.
    if (got == 0) {
        error = HelperEnded();
        return false;
    }
    m_reader.Append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool HelperPacketSource::TakeRecords(const Sink* sink, std::string& error)
{
    CaptureRecordReader::Record record;
    for (;;) {
        // Next fills error itself on Bad; record.bytes is valid only until the next call, so the
        // sink runs before the loop asks again.
        switch (m_reader.Next(record, error)) {
        case CaptureRecordReader::Result::NeedMore:
            return true;
        case CaptureRecordReader::Result::Bad:
            return false;
        case CaptureRecordReader::Result::Record:
            break;
        }
        if (record.kind == capture_record::kStart) {
            m_linkType = static_cast<int>(record.linkType);
            // The rest waits for Dispatch and its sink.
            if (!sink)
                return true;
        } else if (record.kind == capture_record::kStatistics) {
            // Each statistics record replaces the counters, so Statistics returns the latest
            // totals.
            m_counters = {record.seen, record.dropped};
        } else if (sink) {
            // The IP header's offset depends on the link type from the start record; a negative
            // offset skips the packet.
            const int offset = PcapSource::IpOffset(m_linkType, record.bytes, record.length);
            if (offset >= 0)
                (*sink)(record.bytes + offset, record.length - static_cast<std::size_t>(offset));
        }
    }
}

bool HelperPacketSource::Dispatch(int timeoutMs, const Sink& sink, std::string& error)
{
    // Records that came with the start record.
    if (!TakeRecords(&sink, error))
        return false;
    // Records already buffered were handled above; poll then waits up to timeoutMs, and a timeout
    // or EINTR leaves revents 0 and returns true with nothing handed on.
    pollfd wait{m_out, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) < 0 && errno != EINTR) {
        error = "poll failed";
        return false;
    }
    // POLLHUP and POLLERR also set revents, which leads ReadSome to the end-of-file path.
    if (wait.revents == 0)
        return true;
    return ReadSome(error) && TakeRecords(&sink, error);
}
