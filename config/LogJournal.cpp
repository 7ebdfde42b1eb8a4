/*
 * Sends log lines to the systemd journal over its native datagram socket. Wanted decides from the
 * environment whether the journal should get them, Priority maps the log levels to syslog
 * priorities, and Send packs MESSAGE, PRIORITY and SYSLOG_IDENTIFIER into one datagram through
 * AppendField.
 */
#include "config/LogJournal.h"

#include "config/Logger.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

namespace {

// The journal's native datagram: "KEY=VALUE\n", or for a value with line breaks "KEY\n",
// its size as 64 bits little-endian, the value and "\n".
void AppendField(std::string& datagram, std::string_view key, std::string_view value)
{
    datagram.append(key);
    if (value.find('\n') == std::string_view::npos) {
        datagram.push_back('=');
    } else {
        // Example: a three-byte value with a line break is written as the key, a line feed, the
        // byte 3 followed by seven zero bytes, the value and a line feed.
        datagram.push_back('\n');
        const std::uint64_t size = value.size();
        for (int i = 0; i < 8; ++i)
            datagram.push_back(static_cast<char>(size >> (8 * i) & 0xff));
    }
    datagram.append(value);
    datagram.push_back('\n');
}

} // namespace

bool LogJournal::Wanted(const char* journalStream, const char* invocationId, bool serviceMode,
                        int stderrFd)
{
    // An invocation ID counts only in service mode, and only when it is not empty.
    if (serviceMode && invocationId && *invocationId)
        return true;
    if (!journalStream)
        return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    char end = 0;
    // The trailing %c turns any text after the inode into a third field, so "8:1234" gives 2 and
    // is taken, while "8:1234x" gives 3 and is refused.
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &end) != 2)
        return false;
    struct stat st
    {
    };
    if (fstat(stderrFd, &st) != 0)
        return false;
    // A variable inherited by a process whose stderr was redirected names some other file, so it
    // does not count.
    return static_cast<uintmax_t>(st.st_dev) == device &&
           static_cast<uintmax_t>(st.st_ino) == inode;
}

bool LogJournal::Wanted(bool serviceMode)
{
    return Wanted(std::getenv("JOURNAL_STREAM"), std::getenv("INVOCATION_ID"), serviceMode, 2);
}

int LogJournal::Priority(int level)
{
    switch (level) {
    case LogLevel::Mesg:
        return LOG_NOTICE;
    case LogLevel::Info:
        return LOG_INFO;
    case LogLevel::Warn:
        return LOG_WARNING;
    case LogLevel::Errr:
        return LOG_ERR;
    default:
        return LOG_INFO;
    }
}

bool LogJournal::Send(int level, std::string_view message)
{
    return Send(Priority(level), "QELClient", message);
}

bool LogJournal::Send(int priority, std::string_view identifier, std::string_view message)
{
    // One socket for the whole run, shared by the threads that log.
    static const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket that could not be made stays failed for the whole run, since the static is
    // initialized only once.
    if (journal < 0)
        return false;
    std::string datagram;
    AppendField(datagram, "MESSAGE", message);
    AppendField(datagram, "PRIORITY", std::to_string(priority));
    AppendField(datagram, "SYSLOG_IDENTIFIER", identifier);
    // The socket is never bound or connected; every datagram names the journal socket's path
    // itself.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static const char kSocket[] = "/run/systemd/journal/socket";
    static_assert(sizeof kSocket <= sizeof address.sun_path);
    std::memcpy(address.sun_path, kSocket, sizeof kSocket);
    // A line beyond the socket's datagram limit stays in the log file alone.
    return sendto(journal, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0;
}
