#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace LogLevel {
inline constexpr int Mesg = 0;
inline constexpr int Info = 1;
inline constexpr int Warn = 2;
inline constexpr int Errr = 3;
} // namespace LogLevel

// The process-wide diagnostic log: one flushed line per event, capped in size and
// rotated through numbered generations ("<path>.1" newest … "<path>.9" oldest).
class Logger
{
public:
    static constexpr long kSizeLimit = 5242880;
    static constexpr int kGenerations = 10;

    explicit Logger(std::string path, long sizeLimit = kSizeLimit, int generations = kGenerations);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static Logger& Instance();
    // The log file of FileLocations; the log viewer reads the same file.
    static std::string LogPath();

    // The source file and line are accepted for the callers' sake and not written.
    void Write(const char* sourceFile, int sourceLine, int level, std::string_view message);
    // A failure the user must see even without reading the log: the log line, and the
    // same text on stderr when that is a terminal.
    void WriteFailure(const char* sourceFile, int sourceLine, std::string_view message);

    // Each line also to the systemd journal, with a priority from its level.
    void SetJournal(bool on);

    // Every line also goes to this stream (stderr in the foreground); null: none.
    void SetEcho(FILE* stream);

    static std::string FormatLine(const std::tm& localTime, long threadId, int level,
                                  std::string_view message);
    std::string BackupPath(int generation) const;

private:
    void Rotate();
    // The log file itself failed: stderr (a terminal) and the journal are all that is left.
    void ReportOwnFailure(const char* what);

    FILE* m_file = nullptr;
    FILE* m_echo = nullptr;
    const std::string m_strPath;
    const long m_nSizeLimit;
    const int m_nGenerations;
    bool m_bJournal = false;
    bool m_bFailing = false; // reported once until the file works again
    std::string m_strOpenFailure;
    std::mutex m_lock;
};

#define QEL_LOG(level, message) Logger::Instance().Write(__FILE__, __LINE__, (level), (message))
#define QEL_LOG_FAILURE(message) Logger::Instance().WriteFailure(__FILE__, __LINE__, (message))
