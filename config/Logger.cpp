#include "config/Logger.h"

#include "config/FileLocations.h"
#include "config/LogJournal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

const char* LevelText(int level)
{
    switch (level) {
    case LogLevel::Mesg:
        return "MESG";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Errr:
        return "ERRR";
    default:
        return "????";
    }
}

// "e": the descriptor must not leak into programs the client starts.
FILE* OpenForAppend(const std::string& path)
{
    if (access(path.c_str(), F_OK) == 0)
        return std::fopen(path.c_str(), "ae");
    return std::fopen(path.c_str(), "we");
}

} // namespace

Logger::Logger(std::string path, long sizeLimit, int generations)
    : m_file(OpenForAppend(path)), m_strPath(std::move(path)), m_nSizeLimit(sizeLimit),
      m_nGenerations(generations)
{
    if (!m_file)
        ReportOwnFailure("打开日志文件失败！");
}

Logger::~Logger()
{
    if (m_file)
        std::fclose(m_file);
}

Logger& Logger::Instance()
{
    static Logger logger(LogPath());
    return logger;
}

std::string Logger::LogPath()
{
    return FileLocations::Current().logPath;
}

std::string Logger::BackupPath(int generation) const
{
    return m_strPath + "." + std::to_string(generation);
}

std::string Logger::FormatLine(const std::tm& t, long threadId, int level, std::string_view message)
{
    char prefix[96];
    const int n = std::snprintf(
        prefix, sizeof prefix, "%02d%02d%02d %02d%02d%02d:[%ld]:%s:", (t.tm_year + 1900) % 100,
        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, threadId, LevelText(level));
    std::string line(prefix, static_cast<size_t>(n));
    line.append(message);
    return line;
}

void Logger::Write(const char*, int, int level, std::string_view message)
{
    const long threadId = static_cast<long>(gettid());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = FormatLine(local, threadId, level, message);
    line.push_back('\n');

    std::lock_guard guard(m_lock);
    if (m_bJournal)
        LogJournal::Send(level, message);
    if (m_echo) {
        std::fwrite(line.data(), 1, line.size(), m_echo);
        std::fflush(m_echo);
    }
    if (!m_file)
        return;
    const bool written =
        std::fwrite(line.data(), 1, line.size(), m_file) == line.size() && std::fflush(m_file) == 0;
    if (!written) {
        ReportOwnFailure("写日志文件失败！");
        // A full disk must not cost the history: start over on a fresh stream, appending.
        std::fclose(m_file);
        m_file = std::fopen(m_strPath.c_str(), "ae");
        if (!m_file) {
            ReportOwnFailure("打开日志文件失败！");
            return;
        }
    } else {
        m_bFailing = false;
    }
    if (std::ftell(m_file) > m_nSizeLimit)
        Rotate();
}

void Logger::WriteFailure(const char* sourceFile, int sourceLine, std::string_view message)
{
    Write(sourceFile, sourceLine, LogLevel::Errr, message);
    bool echoed = false;
    {
        std::lock_guard guard(m_lock);
        echoed = m_echo == stderr;
    }
    if (!echoed && isatty(STDERR_FILENO)) {
        std::string line(message);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void Logger::SetJournal(bool on)
{
    std::lock_guard guard(m_lock);
    m_bJournal = on;
    // The file could not be opened before anyone asked for the journal.
    if (on && !m_file && !m_strOpenFailure.empty())
        LogJournal::Send(LogLevel::Errr, m_strOpenFailure);
}

void Logger::ReportOwnFailure(const char* what)
{
    const int error = errno;
    if (m_bFailing)
        return;
    m_bFailing = true;
    const std::string text = std::string(what) + m_strPath + ": " + std::strerror(error);
    if (!m_file)
        m_strOpenFailure = text;
    if (m_bJournal)
        LogJournal::Send(LogLevel::Errr, text);
    if (isatty(STDERR_FILENO)) {
        const std::string line = text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void Logger::SetEcho(FILE* stream)
{
    std::lock_guard guard(m_lock);
    m_echo = stream;
}

void Logger::Rotate()
{
    std::fclose(m_file);
    m_file = nullptr;
    if (m_nGenerations > 1) {
        std::remove(BackupPath(m_nGenerations - 1).c_str());
        for (int i = m_nGenerations - 1; i >= 2; --i)
            std::rename(BackupPath(i - 1).c_str(), BackupPath(i).c_str());
        std::rename(m_strPath.c_str(), BackupPath(1).c_str());
    } else {
        std::remove(m_strPath.c_str());
    }
    m_file = std::fopen(m_strPath.c_str(), "we");
    if (!m_file)
        ReportOwnFailure("打开日志文件失败！");
}
