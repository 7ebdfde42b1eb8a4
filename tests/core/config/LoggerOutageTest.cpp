// The session engine and its log while the log's disk is full or its folder is removed:
// the session goes on, the log says once what is wrong and writes again afterwards.
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kSpanMs = 60000;
const char kAnswer[] = ":INFO:收到服务器的心跳应答\n";

// A logged-in engine whose log lives at logPath and is echoed into a file beside the
// folder under test, as the foreground client echoes it to stderr.
class LoggedSession
{
public:
    LoggedSession(const std::string& folder, const std::string& logPath)
        : m_echoPath(folder + "/echo"), m_echo(std::fopen(m_echoPath.c_str(), "w")),
          settings(folder + "/qelclient.dat"), log(logPath)
    {
        log.SetEcho(m_echo);
    }
    ~LoggedSession()
    {
        engine.Stop();
        log.SetEcho(nullptr);
        std::fclose(m_echo);
    }

    bool LogIn()
    {
        if (!peer.Open("127.0.0.1") || !engine.Start())
            return false;
        ProtocolPeer::Reply reply;
        reply.reportSpan = kSpanMs;
        reply.server1 = reply.server2 = "127.0.0.1";
        peer.SetReply(reply);
        LoginRequest request;
        request.userName = "alice";
        engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                           peer.MainPort(), peer.AssPort()});
        engine.Flush();
        if (peer.Poll(2000) <= 0)
            return false;
        return Status().state == SessionState::Online;
    }

    // One heartbeat period: the heartbeat reached the peer, its answer the engine.
    bool Heartbeat()
    {
        peer.Poll(); // what waits, the login's first heartbeat say
        Status();
        const size_t before = peer.Of(0).size();
        clock.Advance(kSpanMs);
        // Two round trips through the engine thread: the timer has fired after the second.
        engine.Flush();
        engine.Flush();
        peer.Poll(1000);
        const SessionStatus status = Status();
        return peer.Of(0).size() == before + 1 && status.state == SessionState::Online &&
               status.lastAnswerMs == status.nowMs;
    }

    SessionStatus Status()
    {
        engine.Flush();
        engine.Flush();
        SessionStatus status;
        engine.QueryStatus(status);
        return status;
    }

    std::string Echo() const
    {
        std::fflush(m_echo);
        return test::ReadFile(m_echoPath);
    }

private:
    std::string m_echoPath;
    FILE* m_echo;

public:
    ClientSettings settings;
    Logger log;
    ManualClock clock;
    ProtocolPeer peer;
    DynamicDns engine{settings, log, clock};
};

// Every line of the log is one whole line as the logger writes it.
void ExpectWholeLines(const std::string& content)
{
    EXPECT_TRUE(content.empty() || content.back() == '\n');
    const std::regex whole(R"(\d{6} \d{6}:\[\d+\]:(INFO|WARN|ERRR):.*)");
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// Runs body in a child process (one that gets its own mount namespace, say); its checks
// print as usual and fail the test here through its exit status.
void InChild(const std::function<void()>& body)
{
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks (above)";
}

// Writes to path until the file system has no room left.
bool FillUp(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(65536, 'z');
    for (size_t size = block.size(); size > 0;)
        if (write(fd, block.data(), size) < 0)
            size = errno == ENOSPC ? size / 2 : 0;
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

TEST(LoggerOutage, FullDiskCostsTheLinesOfThatTimeNotTheSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a small file system of its own; runs in CI";
    test::TempDir dir;
    const std::string disk = dir.File("disk");
    std::filesystem::create_directory(disk);
    InChild([&] {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
            << std::strerror(errno);
        const std::string logPath = disk + "/qelclient.log";
        LoggedSession session(dir.Path(), logPath);
        ASSERT_TRUE(session.LogIn());
        ASSERT_TRUE(session.Heartbeat());
        const std::string filler = disk + "/filler";
        ASSERT_TRUE(FillUp(filler));

        // The file's last block takes some more lines; then each one fails.
        int stalled = 0;
        for (int i = 0; i < 200 && stalled < 20; ++i) {
            const auto size = std::filesystem::file_size(logPath);
            ASSERT_TRUE(session.Heartbeat()) << "heartbeat " << i << " on a full disk";
            stalled = std::filesystem::file_size(logPath) == size ? stalled + 1 : 0;
        }
        ASSERT_EQ(stalled, 20) << "the disk never filled";
        EXPECT_EQ(test::CountOf(session.Echo(),
                                "写日志文件失败！" + logPath + ": No space left on device\n"),
                  1)
            << session.Echo();
        ExpectWholeLines(test::ReadFile(logPath));

        // Room again: the next lines reach the file.
        std::filesystem::remove(filler);
        const int answers = test::CountOf(test::ReadFile(logPath), kAnswer);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(session.Heartbeat());
        const std::string content = test::ReadFile(logPath);
        EXPECT_EQ(test::CountOf(content, kAnswer), answers + 3) << content;
        ExpectWholeLines(content);
        EXPECT_EQ(test::CountOf(session.Echo(), "写日志文件失败！"), 1);
    });
}

TEST(LoggerOutage, RemovedFolderIsMadeAgainForTheNextLine)
{
    test::TempDir dir;
    const std::string folder = dir.File("logs");
    const std::string logPath = folder + "/qelclient.log";
    std::filesystem::create_directory(folder);
    LoggedSession session(dir.Path(), logPath);
    ASSERT_TRUE(session.LogIn());
    ASSERT_TRUE(session.Heartbeat());

    std::filesystem::remove_all(folder);
    ASSERT_TRUE(session.Heartbeat());
    struct stat made
    {
    };
    ASSERT_EQ(stat(folder.c_str(), &made), 0) << "the folder is made again";
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    const std::string notice = "日志文件已被删除，重新创建！" + logPath;
    std::string content = test::ReadFile(logPath);
    EXPECT_TRUE(content.substr(0, content.find('\n') + 1).ends_with(":WARN:" + notice + "\n"))
        << "the new file starts with the notice:\n"
        << content;
    EXPECT_EQ(test::CountOf(content, kAnswer), 1) << content;
    EXPECT_EQ(test::CountOf(session.Echo(), notice), 1);

    // A file where the folder was: nothing can be made; the session goes on regardless.
    std::filesystem::remove_all(folder);
    test::WriteFile(folder, "in the way");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(session.Heartbeat()) << "heartbeat " << i << " without a log";
    EXPECT_EQ(test::CountOf(session.Echo(), "打开日志文件失败！" + logPath + ": Not a directory\n"),
              1)
        << session.Echo();

    std::filesystem::remove(folder);
    ASSERT_TRUE(session.Heartbeat());
    content = test::ReadFile(logPath);
    EXPECT_EQ(test::CountOf(content, kAnswer), 1) << content;
    ExpectWholeLines(content);
    EXPECT_EQ(test::CountOf(session.Echo(), "打开日志文件失败！"), 1);
    EXPECT_EQ(test::CountOf(session.Echo(), notice), 1) << "one message for the second outage";
}

} // namespace
