#pragma once

#include <string_view>

// The systemd journal as a second home of the log lines, for a client that systemd runs.
class LogJournal
{
public:
    // As systemd's own programs tell it: stderr is the journal stream named by
    // $JOURNAL_STREAM ("device:inode"), or a service that systemd started ($INVOCATION_ID).
    static bool Wanted(const char* journalStream, const char* invocationId, bool serviceMode,
                       int stderrFd);
    static bool Wanted(bool serviceMode);

    // syslog priority of a log level.
    static int Priority(int level);
    // MESSAGE, PRIORITY and SYSLOG_IDENTIFIER; false when the journal refused it.
    static bool Send(int level, std::string_view message);
    static bool Send(int priority, std::string_view identifier, std::string_view message);
};
