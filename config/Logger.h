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

// The process-wide diagnostic log: one line per event, each written whole or not at all,
// capped in size and rotated through numbered generations ("<path>.1" newest … "<path>.9"
// oldest). A full disk or a removed folder costs the lines of that time and one message,
// never the session: writing resumes by itself.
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
    // Opens the path for appending, creating the file; false and no file on failure.
    bool Open();
    // The file is open and still named by the path. One that was removed (with its folder,
    // say) is opened anew, the folder made again; a logger that never had its file stays
    // without one.
    bool EnsureFile();
    // The whole line or nothing: a torn piece is cut off again.
    bool Append(std::string_view line);
    void Rotate();
    // The log file itself failed: the echo, stderr (a terminal) and the journal are all that
    // is left.
    void ReportOwnFailure(const char* what);
    void Tell(int level, const std::string& text);
    // The line for now and this thread, with its line feed.
    static std::string Stamped(int level, std::string_view message);

    int m_fd = -1;
    FILE* m_echo = nullptr;
    const std::string m_strPath;
    const long m_nSizeLimit;
    const int m_nGenerations;
    long m_nSize = 0; // of the open file
    bool m_bHadFile = false;
    bool m_bJournal = false;
    bool m_bFailing = false; // reported once until the file works again
    std::string m_strOpenFailure;
    std::mutex m_lock;
};

#define QEL_LOG(level, message) Logger::Instance().Write(__FILE__, __LINE__, (level), (message))
#define QEL_LOG_FAILURE(message) Logger::Instance().WriteFailure(__FILE__, __LINE__, (message))
