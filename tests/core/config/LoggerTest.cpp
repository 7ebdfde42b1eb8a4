/*
 * Checks the Logger: the bytes of a formatted line against shared vectors, size-based rotation
 * into numbered backups, whole lines from two writing threads, dropped lines when the file cannot
 * be opened, recovery after a write fails part way, and what failures print to a terminal on
 * stderr. The LoggerTest fixture owns a temporary directory, and tests read the log and its
 * backups from disk through its helpers. Failed writes are forced in a forked child with a lowered
 * file size limit. Terminal output is captured by putting one end of a pseudo-terminal in place of
 * descriptor 2 and reading the other end.
 */
#include "config/Logger.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(LoggerFormat, MatchesTheVectors)
{
    // Each vector gives a local time, a thread value, a level and message bytes, and the line is
    // compared as hex so that any differing byte shows, including bytes outside ASCII.
    for (const auto& vector : test::Vectors()["log_line"]) {
        SCOPED_TRACE(vector["what"].get<std::string>());
        std::tm t{};
        // get_time fills only the date and time fields; the other fields of t stay zero from the
        // value initialisation.
        std::istringstream(vector["local_time"].get<std::string>()) >>
            std::get_time(&t, "%Y-%m-%d %H:%M:%S");
        const std::string line = Logger::FormatLine(t, vector["thread"], vector["level"],
                                                    test::Bytes(vector["message"]));
        EXPECT_EQ(test::ToHex(line), vector["line"]["hex"]);
    }
}

class LoggerTest : public ::testing::Test
{
protected:
    std::string Path() const { return m_dir.File("qelclient.log"); }
    long Size(const std::string& path) const
    {
        return static_cast<long>(test::ReadFile(path).size());
    }
    // Counts the live log plus backups .1 to .12, looking past the expected number so that an
    // extra backup would also be counted.
    int CountFiles() const
    {
        int n = test::FileExists(Path()) ? 1 : 0;
        for (int g = 1; g <= 12; ++g)
            n += test::FileExists(Path() + "." + std::to_string(g)) ? 1 : 0;
        return n;
    }

    test::TempDir m_dir;
};

TEST_F(LoggerTest, LineReachingTheLimitExactlyDoesNotRotateTheNextDoes)
{
    Logger log(Path());
    log.Write(__FILE__, __LINE__, LogLevel::Info, "first");
    const long first = Size(Path());
    const long overhead = first - 5; // prefix and line feed around the message

    // fill makes the second line end exactly at the limit: first bytes are already on disk, and
    // the new line adds overhead plus fill. For example, with first 40 and overhead 35, fill is
    // kSizeLimit - 75 and the file reaches kSizeLimit exactly.
    const long fill = Logger::kSizeLimit - first - overhead;
    log.Write(__FILE__, __LINE__, LogLevel::Info, std::string(static_cast<size_t>(fill), 'x'));
    // Reaching the limit exactly is not crossing it, so no backup exists yet.
    EXPECT_EQ(Size(Path()), Logger::kSizeLimit);
    EXPECT_FALSE(test::FileExists(log.BackupPath(1)));

    // This line starts at the limit, so it is written first and the rotation follows it: the
    // backup gets the line and the current file is left empty. WARN is as long as INFO, so the
    // same overhead applies, and 4 is the length of "over".
    log.Write(__FILE__, __LINE__, LogLevel::Warn, "over");
    EXPECT_EQ(Size(log.BackupPath(1)), Logger::kSizeLimit + overhead + 4)
        << "the line that crossed the limit ends the backup";
    EXPECT_EQ(Size(Path()), 0);
    log.Write(__FILE__, __LINE__, LogLevel::Info, "next");
    EXPECT_EQ(Size(Path()), overhead + 4);
}

TEST_F(LoggerTest, ElevenRotationsLeaveTenFilesNewestFirst)
{
    // A limit of 50 with every message longer than 50 bytes makes each single write cross the
    // limit and rotate.
    Logger log(Path(), 50);
    for (int i = 1; i <= 11; ++i) {
        log.Write(__FILE__, __LINE__, LogLevel::Info,
                  "line " + std::to_string(i) + std::string(50, '.'));
        if (i == 1) {
            EXPECT_EQ(CountFiles(), 2) << "without backups only the rename to .1 happens";
        }
    }
    EXPECT_EQ(CountFiles(), 10);
    EXPECT_FALSE(test::FileExists(log.BackupPath(10)));
    EXPECT_NE(test::ReadFile(log.BackupPath(1)).find("line 11."), std::string::npos);
    EXPECT_NE(test::ReadFile(log.BackupPath(9)).find("line 3."), std::string::npos);
    EXPECT_EQ(Size(Path()), 0);
}

TEST_F(LoggerTest, TwoThreadsWriteWholeLines)
{
    Logger log(Path());
    constexpr int kLines = 2000;
    // Each thread writes 2000 lines of 200 equal characters, so a mixed or split line breaks the
    // regex below.
    auto writer = [&](char fill) {
        for (int i = 0; i < kLines; ++i)
            log.Write(__FILE__, __LINE__, LogLevel::Info, std::string(200, fill));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    std::istringstream in(test::ReadFile(Path()));
    // Two six-digit groups, a bracketed number, the level, then exactly 200 of a single letter and
    // nothing else.
    const std::regex whole(R"(\d{6} \d{6}:\[\d+\]:INFO:(a{200}|b{200}))");
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(lines, 2 * kLines);
}

TEST_F(LoggerTest, WithoutAFileLinesAreDropped)
{
    // The directory "missing" is never made, so the logger cannot open its file; the write must
    // drop the line without creating the path.
    Logger log(m_dir.File("missing/qelclient.log"));
    log.Write(__FILE__, __LINE__, LogLevel::Errr, "dropped");
    EXPECT_FALSE(test::FileExists(m_dir.File("missing/qelclient.log")));
}

// A disk that fills up under a line: the file size limit makes the writes past 100 bytes
// fail, in a child so that the limit stays there. Once the limit is lifted again the
// child goes on with the same logger and then ends.
void AfterAFailedWrite(const std::string& path, long sizeLimit,
                       const std::function<void(Logger&)>& goOn)
{
    // Only the child gets the lowered RLIMIT_FSIZE and the ignored SIGXFSZ, so the parent test
    // process keeps writing normally.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this, a write past the file size limit would kill the child with SIGXFSZ instead
        // of failing with an error that the logger sees.
        signal(SIGXFSZ, SIG_IGN);
        Logger log(path, sizeLimit);
        // This line is written before the limit drops, so it is fully on disk.
        log.Write(__FILE__, __LINE__, LogLevel::Info, "kept until the failure");
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = 100;
        setrlimit(RLIMIT_FSIZE, &limit);
        // 200 bytes cannot fit under a 100-byte limit, so this write fails, fully or after part of
        // it.
        log.Write(__FILE__, __LINE__, LogLevel::Info, std::string(200, 'f'));
        limit.rlim_cur = was;
        setrlimit(RLIMIT_FSIZE, &limit);
        // goOn runs with the old limit back, so its writes can succeed.
        goOn(log);
        // _exit ends the child without running the destructors and stdio flushing it shares with
        // the parent's state.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A signal, a crash or a nonzero exit in the child fails the test here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LoggerTest, FailedWriteKeepsTheHistoryAndLaterLinesFollowIt)
{
    AfterAFailedWrite(Path(), Logger::kSizeLimit, [](Logger& log) {
        log.Write(__FILE__, __LINE__, LogLevel::Info, "after");
        log.Write(__FILE__, __LINE__, LogLevel::Warn, "and more");
    });
    const std::string content = test::ReadFile(Path());
    ASSERT_EQ(content.find(std::string(200, 'f')), std::string::npos) << "the write did not fail";
    const auto kept = content.find(":INFO:kept until the failure\n");
    const auto after = content.find(":INFO:after\n");
    const auto more = content.find(":WARN:and more\n");
    ASSERT_NE(kept, std::string::npos) << content;
    ASSERT_NE(after, std::string::npos) << content;
    ASSERT_NE(more, std::string::npos) << content;
    EXPECT_LT(kept, after);
    EXPECT_LT(after, more);
    // With the full kSizeLimit, three short lines never rotate.
    EXPECT_FALSE(test::FileExists(Path() + ".1"));
    // The part of the failed line that fitted is cut off again: every line is whole.
    const std::regex whole(R"(\d{6} \d{6}:\[\d+\]:(INFO|WARN):[a-z ]+)");
    std::istringstream in(content);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    // Exactly the kept line, "after" and "and more"; a leftover part of the f line would fail the
    // regex or add a line.
    EXPECT_EQ(lines, 3);
}

TEST_F(LoggerTest, RotationAfterAFailedWriteCountsTheKeptHistory)
{
    // About 50 bytes are on disk after the failure (the failed line leaves nothing); each
    // further line adds 30 to 40, so the second one passes 100.
    AfterAFailedWrite(Path(), 100, [](Logger& log) {
        log.Write(__FILE__, __LINE__, LogLevel::Info, "after");
        log.Write(__FILE__, __LINE__, LogLevel::Info, "crosses");
        log.Write(__FILE__, __LINE__, LogLevel::Info, "fresh");
    });
    const std::string backup = test::ReadFile(Path() + ".1");
    // 14 is the length of ":INFO:crosses\n", so "crosses" ends the backup: the rotation came right
    // after the line that passed 100.
    EXPECT_EQ(backup.size(), backup.find(":INFO:crosses\n") + 14) << backup;
    EXPECT_NE(backup.find(":INFO:kept until the failure\n"), std::string::npos) << backup;
    EXPECT_NE(backup.find(":INFO:after\n"), std::string::npos) << backup;
    EXPECT_EQ(backup.find("fff"), std::string::npos) << backup;
    const std::string current = test::ReadFile(Path());
    EXPECT_NE(current.find(":INFO:fresh\n"), std::string::npos) << current;
    // The current file starts after the rotation, so it holds "fresh" and none of the older lines.
    EXPECT_EQ(current.find("after"), std::string::npos) << current;
}

} // namespace

namespace {

// What the code under test writes to stderr while stderr is a terminal.
std::string OnATerminal(const std::function<void()>& run)
{
    int terminal = -1;
    int other = -1;
    // terminal is the side read back here and other is the side that becomes stderr; without a
    // pseudo-terminal the returned text makes the comparing test fail.
    if (openpty(&terminal, &other, nullptr, nullptr, nullptr) != 0)
        return "no terminal";
    // Flushing before and after the swap keeps buffered stderr text on the descriptor it was meant
    // for.
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(other, 2);
    run();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(other);
    std::string seen;
    char buffer[1024];
    // Reads until nothing arrives within 100 ms; a read of zero or less also ends the loop.
    for (pollfd ready{terminal, POLLIN, 0}; poll(&ready, 1, 100) == 1;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    return seen;
}

TEST_F(LoggerTest, FailuresNameThePathAndTheReasonOnATerminal)
{
    const std::string path = m_dir.File("gone/qelclient.log");
    const std::string seen = OnATerminal([&] {
        Logger log(path);
        log.Write(__FILE__, __LINE__, LogLevel::Info, "dropped");
        log.Write(__FILE__, __LINE__, LogLevel::Info, "dropped");
    });
    // One message naming the path and the system's reason for the open failure, although two lines
    // were dropped; the line is read back from the terminal side ending in \r\n.
    EXPECT_EQ(seen, "打开日志文件失败！" + path + ": No such file or directory\r\n")
        << "once, however many lines follow";

    Logger log(Path());
    const std::string failure = OnATerminal(
        [&] { log.WriteFailure(__FILE__, __LINE__, "保存设置失败！/x/qelclient.dat: denied"); });
    EXPECT_EQ(failure, "保存设置失败！/x/qelclient.dat: denied\r\n");
    EXPECT_NE(test::ReadFile(Path()).find(":ERRR:保存设置失败！/x/qelclient.dat: denied\n"),
              std::string::npos);
    // With nothing written, the read loop ends on its timeout with empty text.
    EXPECT_EQ(OnATerminal([] {}), "");
}

} // namespace
