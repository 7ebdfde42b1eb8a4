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
    // Program directory + "qelclient.log"; the log viewer reads the same file.
    static std::string LogPath();

    // The source file and line are accepted for the callers' sake and not written.
    void Write(const char* sourceFile, int sourceLine, int level, std::string_view message);

    // Every line also goes to this stream (stderr in the foreground); null: none.
    void SetEcho(FILE* stream);

    static std::string FormatLine(const std::tm& localTime, long threadId, int level,
                                  std::string_view message);
    std::string BackupPath(int generation) const;

private:
    void Rotate();

    FILE* m_file = nullptr;
    FILE* m_echo = nullptr;
    const std::string m_strPath;
    const long m_nSizeLimit;
    const int m_nGenerations;
    std::mutex m_lock;
};

#define QEL_LOG(level, message) Logger::Instance().Write(__FILE__, __LINE__, (level), (message))
