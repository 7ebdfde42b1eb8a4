#include "config/Logger.h"

#include "config/FileLocations.h"
#include "config/LogJournal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

// The folder of a path; "" for one without a slash.
std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

} // namespace

Logger::Logger(std::string path, long sizeLimit, int generations)
    : m_strPath(std::move(path)), m_nSizeLimit(sizeLimit), m_nGenerations(generations)
{
    if (!Open())
        ReportOwnFailure("打开日志文件失败！");
}

Logger::~Logger()
{
    if (m_fd >= 0)
        close(m_fd);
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

std::string Logger::Stamped(int level, std::string_view message)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = FormatLine(local, static_cast<long>(gettid()), level, message);
    line.push_back('\n');
    return line;
}

void Logger::Write(const char*, int, int level, std::string_view message)
{
    const std::string line = Stamped(level, message);

    std::lock_guard guard(m_lock);
    if (m_bJournal)
        LogJournal::Send(level, message);
    if (m_echo) {
        std::fwrite(line.data(), 1, line.size(), m_echo);
        std::fflush(m_echo);
    }
    if (!EnsureFile())
        return;
    // A full disk: the line is lost, the file stays open and the next line tries again.
    if (!Append(line)) {
        ReportOwnFailure("写日志文件失败！");
        return;
    }
    m_bFailing = false;
    if (m_nSize > m_nSizeLimit)
        Rotate();
}

bool Logger::Open()
{
    // "e": the descriptor must not leak into programs the client starts.
    m_fd = open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return false;
    const off_t end = lseek(m_fd, 0, SEEK_END);
    m_nSize = end > 0 ? static_cast<long>(end) : 0;
    m_bHadFile = true;
    return true;
}

bool Logger::EnsureFile()
{
    // Lines written to a file that no folder holds any more would be gone unseen.
    struct stat held
    {
    };
    if (m_fd >= 0 && (fstat(m_fd, &held) != 0 || held.st_nlink > 0))
        return true;
    if (!m_bHadFile)
        return false;
    const bool removed = m_fd >= 0;
    if (removed) {
        close(m_fd);
        m_fd = -1;
    }
    if (!Open()) {
        // The folder went with the file: it is made again as the client made it at start.
        const std::string folder = FolderOf(m_strPath);
        if (errno != ENOENT || folder.empty() || mkdir(folder.c_str(), 0700) != 0 || !Open()) {
            ReportOwnFailure("打开日志文件失败！");
            return false;
        }
    }
    if (removed) {
        // Said in the new file too, where a reader misses the older lines.
        const std::string text = "日志文件已被删除，重新创建！" + m_strPath;
        Tell(LogLevel::Warn, text);
        Append(Stamped(LogLevel::Warn, text));
    }
    return true;
}

bool Logger::Append(std::string_view line)
{
    const off_t before = lseek(m_fd, 0, SEEK_END);
    size_t done = 0;
    int error = 0;
    while (done < line.size()) {
        const ssize_t n = write(m_fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? ENOSPC : errno;
            break;
        }
    }
    if (done == line.size()) {
        m_nSize = static_cast<long>(before) + static_cast<long>(done);
        return true;
    }
    // A torn line would run into the next one when the disk has room again.
    if (done > 0 && before >= 0 && ftruncate(m_fd, before) != 0)
        error = errno;
    errno = error;
    return false;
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
    if (on && m_fd < 0 && !m_strOpenFailure.empty())
        LogJournal::Send(LogLevel::Errr, m_strOpenFailure);
}

void Logger::ReportOwnFailure(const char* what)
{
    const int error = errno;
    if (m_bFailing)
        return;
    m_bFailing = true;
    const std::string text = std::string(what) + m_strPath + ": " + std::strerror(error);
    if (m_fd < 0)
        m_strOpenFailure = text;
    Tell(LogLevel::Errr, text);
}

void Logger::Tell(int level, const std::string& text)
{
    if (m_bJournal)
        LogJournal::Send(level, text);
    // Where the lines are echoed, the message stands among them as one of them.
    if (m_echo) {
        const std::string line = Stamped(level, text);
        std::fwrite(line.data(), 1, line.size(), m_echo);
        std::fflush(m_echo);
    } else if (isatty(STDERR_FILENO)) {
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
    close(m_fd);
    m_fd = -1;
    if (m_nGenerations > 1) {
        std::remove(BackupPath(m_nGenerations - 1).c_str());
        for (int i = m_nGenerations - 1; i >= 2; --i)
            std::rename(BackupPath(i - 1).c_str(), BackupPath(i).c_str());
        std::rename(m_strPath.c_str(), BackupPath(1).c_str());
    } else {
        std::remove(m_strPath.c_str());
    }
    m_fd = open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    m_nSize = 0;
    if (m_fd < 0)
        ReportOwnFailure("打开日志文件失败！");
}
