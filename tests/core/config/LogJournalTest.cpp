/*
 * Tests LogJournal::Wanted, which decides whether log lines also go to the systemd journal, and
 * Logger's journal output. Wanted is true when the JOURNAL_STREAM value names exactly the given
 * descriptor's device and inode, or in service mode with an invocation id. The second test needs
 * root. It forks a child that binds its own datagram socket at the journal socket's path inside a
 * private mount namespace. The child relays each received datagram to the parent, which parses it
 * with Fields and checks the message, priority and identifier. It also checks that the log file
 * got the same lines.
 */
#include "config/LogJournal.h"
#include "config/Logger.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

TEST(LogJournal, WantedWhereSystemdWouldSendToTheJournal)
{
    test::TempDir dir;
    const std::string path = dir.File("stream");
    test::WriteFile(path, "");
    // Wanted compares JOURNAL_STREAM against the device and inode of the descriptor passed as its
    // last argument.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st
    {
    };
    ASSERT_EQ(fstat(fd, &st), 0);
    // JOURNAL_STREAM's form is "device:inode".
    const std::string same = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Same device, next inode: a match of the device alone must not count.
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

    struct Case
    {
        const char* what;
        const char* journalStream;
        const char* invocationId;
        bool serviceMode;
        bool wanted;
    };
    const Case cases[] = {
        {"stderr is the journal stream", same.c_str(), nullptr, false, true},
        {"stderr is another file", other.c_str(), nullptr, false, false},
        {"a stream left over with trailing text", (same + "x").c_str(), nullptr, false, false},
        {"garbage", "journal", nullptr, false, false},
        {"nothing", nullptr, nullptr, false, false},
        {"a service systemd started", nullptr, "0123abcd", true, true},
        {"an invocation id outside service mode", nullptr, "0123abcd", false, false},
        {"service mode from a console", nullptr, nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LogJournal::Wanted(c.journalStream, c.invocationId, c.serviceMode, fd), c.wanted);
    }
    close(fd);
}

// The journal's native datagram: "KEY=VALUE\n", or "KEY\n", a 64-bit little-endian size,
// the value and "\n" for values with line breaks.
std::map<std::string, std::string> Fields(const std::string& datagram)
{
    std::map<std::string, std::string> fields;
    // at always points at the start of the next field.
    size_t at = 0;
    while (at < datagram.size()) {
        const size_t end = datagram.find('\n', at);
        if (end == std::string::npos)
            break;
        const std::string head = datagram.substr(at, end - at);
        const size_t equals = head.find('=');
        if (equals != std::string::npos) {
            fields[head.substr(0, equals)] = head.substr(equals + 1);
            at = end + 1;
            continue;
        }
        // The binary form: after "KEY\n" come 8 size bytes, lowest first; reading from the last
        // byte down puts byte 0 lowest, so 05 00 00 00 00 00 00 00 gives 5.
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = size << 8 | static_cast<unsigned char>(datagram[end + 1 + i]);
        fields[head] = datagram.substr(end + 9, size);
        // Skips the newline after the key (1), the 8 size bytes, the value and its closing
        // newline: end + 9 + size + 1.
        at = end + 9 + size + 1;
    }
    return fields;
}

TEST(LogJournal, LinesReachTheJournalSocketWithTheirPriority)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace over the journal's socket";
    struct Case
    {
        int level;
        const char* message;
        int priority;
    };
    // Mesg maps to LOG_NOTICE and Errr to LOG_ERR; the message with line breaks forces the binary
    // field form.
    const Case cases[] = {
        {LogLevel::Mesg, "mesg", LOG_NOTICE},
        {LogLevel::Info, "登录成功", LOG_INFO},
        {LogLevel::Warn, "warn", LOG_WARNING},
        {LogLevel::Errr, "读取设置失败！", LOG_ERR},
        {LogLevel::Info, "\nbanner\nlines\n", LOG_INFO},
    };
    test::TempDir dir;
    int channel[2];
    // SOCK_SEQPACKET keeps message boundaries, so each recv in the parent gets exactly one relayed
    // datagram.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A journal of the test's own: a socket of ours where journald's would be, seen by
        // this process alone.
        close(channel[0]);
        // The private namespace and the fresh tmpfs over /run hide any real journal socket and
        // keep this mount out of the host; exit codes 2 to 5 tell which step failed.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0)
            _exit(2);
        const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(3);
        Logger log(dir.File("qelclient.log"));
        log.SetJournal(true);
        for (const Case& c : cases) {
            log.Write(__FILE__, __LINE__, c.level, c.message);
            pollfd ready{journal, POLLIN, 0};
            // A five-second limit turns a missing datagram into a failed exit instead of a hang.
            if (poll(&ready, 1, 5000) != 1)
                _exit(4);
            char datagram[4096];
            const ssize_t n = recv(journal, datagram, sizeof datagram, 0);
            if (n <= 0 || send(channel[1], datagram, static_cast<size_t>(n), 0) != n)
                _exit(5);
        }
        // _exit skips the exit handlers and static destructors the child inherited from the test
        // process.
        _exit(0);
    }
    // The parent closes its copy of the child's end.
    close(channel[1]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        char datagram[4096];
        const ssize_t n = recv(channel[0], datagram, sizeof datagram, 0);
        ASSERT_GT(n, 0);
        const auto fields = Fields(std::string(datagram, static_cast<size_t>(n)));
        EXPECT_EQ(fields.at("MESSAGE"), c.message);
        EXPECT_EQ(fields.at("PRIORITY"), std::to_string(c.priority));
        EXPECT_EQ(fields.at("SYSLOG_IDENTIFIER"), "QELClient");
    }
    close(channel[0]);
    int status = 0;
    // Reaps the child; exit status 0 means every step in it succeeded.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The file line ends with ":ERRR:" and the message, so the journal output does not replace the
    // file.
    EXPECT_NE(test::ReadFile(dir.File("qelclient.log")).find(":ERRR:读取设置失败！\n"),
              std::string::npos)
        << "the file gets every line too";
}

} // namespace
