#include "config/LogJournal.h"

#include "config/Logger.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

bool LogJournal::Wanted(const char* journalStream, const char* invocationId, bool serviceMode,
                        int stderrFd)
{
    if (serviceMode && invocationId && *invocationId)
        return true;
    if (!journalStream)
        return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    char end = 0;
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &end) != 2)
        return false;
    struct stat st
    {
    };
    if (fstat(stderrFd, &st) != 0)
        return false;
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
    std::string text = "MESSAGE=";
    text.append(message);
    const std::string priority = "PRIORITY=" + std::to_string(Priority(level));
    static const char kIdentifier[] = "SYSLOG_IDENTIFIER=QELClient";
    iovec fields[] = {{text.data(), text.size()},
                      {const_cast<char*>(priority.data()), priority.size()},
                      {const_cast<char*>(kIdentifier), sizeof kIdentifier - 1}};
    return sd_journal_sendv(fields, 3) >= 0;
}
