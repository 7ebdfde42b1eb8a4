// Runs the built client as a process, each test from a copy in its own directory, since
// the client keeps its settings and log beside its executable when it may write there.
#include "config/ClientSettings.h"
#include "ddns/ServerMessage.h"
#include "platform/PlatformInfo.h"
#include "tests/support/PeerThread.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The test's current environment, passed whole to posix_spawn, so each client sees whatever setenv
// ran just before it started.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Owns one child process: starts it, polls for its end, and kills and reaps it on destruction when
// it was never seen to end.
class ClientProcess
{
public:
    ClientProcess(const std::string& exe, std::vector<std::string> args)
    {
        // argv points into exe and into the by-value args, both alive through the spawn; the list
        // ends with the null execv expects.
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // A spawn failure leaves m_pid at -1, so Started is false and the destructor kills
        // nothing.
        if (posix_spawn(&m_pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    // inChild runs in the forked child before the client starts (a user, a terminal).
    ClientProcess(const std::string& exe, std::vector<std::string> args,
                  const std::function<bool()>& inChild)
    {
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // fork rather than posix_spawn, so inChild can change the child's user or descriptors
        // before exec.
        m_pid = fork();
        if (m_pid == 0) {
            // The client runs only when inChild succeeds; a failed setup or exec ends the child
            // with 127, which ExitedWith with 0 rejects.
            if (inChild())
                execv(exe.c_str(), argv.data());
            _exit(127);
        }
    }
    ~ClientProcess()
    {
        // Only a child that Wait never reaped is killed, since a reaped pid may already belong to
        // another process.
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int number) { kill(m_pid, number); }

    // The wait status once the process has ended, or nothing after the deadline.
    std::optional<int> Wait(std::chrono::milliseconds deadline = 10s)
    {
        // Polls with WNOHANG every 10 ms; Wait(0ms) therefore checks about once and returns
        // nothing while the process runs.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!m_status) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            else if (std::chrono::steady_clock::now() > until)
                break;
            else
                std::this_thread::sleep_for(10ms);
        }
        // Once set, m_status is kept, so later calls return the same status without another
        // waitpid.
        return m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Both a timeout (nothing) and a death by signal count as not exited with the code.
bool ExitedWith(const std::optional<int>& status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class ClientProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Offscreen lets the windowed build start without a display; tests that need no display
        // unset it again.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        m_exe = m_dir.File("qelclient");
        std::filesystem::copy_file(QEL_CLIENT_EXE, m_exe);
        // The headless build sits beside qelclient under the name the tests expect to see running.
        std::filesystem::copy_file(QEL_CLIENT_HEADLESS_EXE, m_dir.File("qelclient-headless"));
    }

    std::string Log() const { return test::ReadFile(m_dir.File("qelclient.log")); }

    // Rereads the whole log every 10 ms for up to 1000 tries, about ten seconds.
    bool WaitForLog(const std::string& text)
    {
        for (int i = 0; i < 1000; ++i) {
            if (Log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    test::TempDir m_dir;
    std::string m_exe;
};

// The first two lines the client logs at start; the tests take them as the sign that it is up.
const char kBanner[] = ":INFO:\nVARNEK DDNS (Qel) Version 3.00 Protocol 206\n";

TEST_F(ClientProcessTest, LogsTheBannerAndEndsCleanlyOnTermAndInt)
{
    // Both stop signals must give exit code 0; the log is removed each round, so the banner found
    // belongs to the new copy.
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        std::filesystem::remove(m_dir.File("qelclient.log"));
        ClientProcess client(m_exe, {});
        ASSERT_TRUE(client.Started());
        ASSERT_TRUE(WaitForLog(kBanner));
        client.Signal(number);
        EXPECT_TRUE(ExitedWith(client.Wait(), 0));
    }
}

TEST_F(ClientProcessTest, SecondCopyEndsAtOnceSilently)
{
    ClientProcess first(m_exe, {});
    ASSERT_TRUE(WaitForLog(kBanner));
    const std::string logBefore = Log();

    // The empty string stands for no arguments at all, not for one empty argument.
    for (const char* args : {"", "-service", "-up"}) {
        SCOPED_TRACE(args);
        ClientProcess second(m_exe,
                             *args ? std::vector<std::string>{args} : std::vector<std::string>{});
        EXPECT_TRUE(ExitedWith(second.Wait(), 0));
    }
    // The log is compared whole, so even one extra line from a refused copy fails this.
    EXPECT_EQ(Log(), logBefore) << "a refused copy logs nothing";
    // Wait(0ms) checks without waiting; an empty result means the first copy is still running.
    EXPECT_FALSE(first.Wait(0ms)) << "the first copy runs on";
    first.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(first.Wait(), 0));
}

TEST_F(ClientProcessTest, KilledCopyFreesTheName)
{
    {
        ClientProcess first(m_exe, {});
        ASSERT_TRUE(WaitForLog(kBanner));
        first.Signal(SIGKILL);
        ASSERT_TRUE(first.Wait());
    }
    // The first copy was reaped when its block ended; removing the log makes the banner wait below
    // see only the new copy's start.
    std::filesystem::remove(m_dir.File("qelclient.log"));
    ClientProcess next(m_exe, {});
    EXPECT_TRUE(WaitForLog(kBanner)) << "a new copy starts after kill -9";
    next.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(next.Wait(), 0));
}

// Without a display the client runs as the build beside it that maps no Qt library at all;
// with one, or when that build is missing, qelclient itself runs.
TEST_F(ClientProcessTest, WithoutADisplayTheHeadlessBuildRuns)
{
    // One start per row: the environment, the arguments, whether the headless build is present,
    // which executable must end up running, and whether Qt is mapped.
    struct Case
    {
        const char* what;
        const char* platform; // QT_QPA_PLATFORM, none when null
        std::vector<std::string> args;
        bool headlessThere;
        const char* running;
        bool qtMapped; // Qt Core and Widgets
    };
    const Case cases[] = {
        {"no display", nullptr, {}, true, "qelclient-headless", false},
        {"no display, -up", nullptr, {"-up"}, true, "qelclient-headless", false},
        {"a display", "offscreen", {}, true, "qelclient", true},
        {"no display, no headless build", nullptr, {}, false, "qelclient", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with no display of either kind; only QT_QPA_PLATFORM differs between
        // them.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (c.platform)
            setenv("QT_QPA_PLATFORM", c.platform, 1);
        else
            unsetenv("QT_QPA_PLATFORM");
        const std::string headless = m_dir.File("qelclient-headless");
        if (!c.headlessThere)
            std::filesystem::remove(headless);
        std::filesystem::remove(m_dir.File("qelclient.log"));

        ClientProcess client(m_exe, c.args);
        ASSERT_TRUE(WaitForLog(kBanner));
        // /proc/<pid>/exe names the executable now running under that pid, which differs from
        // m_exe when the client exec'd the headless build.
        const std::string proc = "/proc/" + std::to_string(client.Pid());
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), m_dir.File(c.running));
        const std::string maps = test::ReadFile(proc + "/maps");
        // The maps file lists every mapped library, so a headless run must show neither Qt
        // library.
        EXPECT_EQ(maps.find("libQt6Widgets") != std::string::npos, c.qtMapped);
        EXPECT_EQ(maps.find("libQt6Core") != std::string::npos, c.qtMapped);
        client.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(client.Wait(), 0));
        // The copy is put back so that later cases find the headless build again.
        if (!c.headlessThere)
            std::filesystem::copy_file(QEL_CLIENT_HEADLESS_EXE, headless);
    }
}

TEST_F(ClientProcessTest, UnreadableSettingsEndTheStartWithTheReason)
{
    // A folder where the settings file belongs makes reading it fail with EISDIR, whose text is
    // part of the expected message.
    std::filesystem::create_directory(m_dir.File("qelclient.dat"));
    const std::string failure =
        "读取设置失败！" + m_dir.File("qelclient.dat") + ": " + std::strerror(EISDIR);
    {
        // Without a terminal the reason reaches only the log, under the error tag, and the client
        // exits with 1.
        ClientProcess client(m_exe, {});
        EXPECT_TRUE(ExitedWith(client.Wait(), 1));
        EXPECT_NE(Log().find(":ERRR:" + failure + "\n"), std::string::npos);
    }

    // On a terminal the user reads it at once.
    int terminal = -1;
    int stderrSide = -1;
    // openpty gives a master end for the test to read and a slave end that the child takes as
    // standard error.
    ASSERT_EQ(openpty(&terminal, &stderrSide, nullptr, nullptr, nullptr), 0);
    ClientProcess client(m_exe, {}, [stderrSide] { return dup2(stderrSide, 2) == 2; });
    // The parent's copy of the slave end is closed, so only the child holds it.
    close(stderrSide);
    EXPECT_TRUE(ExitedWith(client.Wait(), 1));
    std::string seen;
    char buffer[4096];
    // Reads until 100 ms pass without data or a read fails; the child has already ended, so all it
    // wrote is waiting.
    for (pollfd ready{terminal, POLLIN, 0}; poll(&ready, 1, 100) == 1;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    EXPECT_NE(seen.find(failure), std::string::npos) << seen;
}

} // namespace

namespace {

using test::PeerThread;

TEST_F(ClientProcessTest, StoredAccountKeepsASessionAndSignsOffOnTerm)
{
    struct Case
    {
        std::vector<std::string> args;
        bool autoLogin;
        bool display; // without one, the headless build keeps the session
    };
    // Three starts: -up with a display, auto-login from the settings with a display, and -up
    // without a display, which runs the headless build.
    for (const auto& c :
         {Case{{"-up"}, false, true}, Case{{}, true, true}, Case{{"-up"}, false, false}}) {
        SCOPED_TRACE(std::string(c.autoLogin ? "AUTO_LOGIN" : "-up") +
                     (c.display ? "" : ", no display"));
        // Without a display all three variables are cleared, so the client picks the headless
        // build.
        if (c.display) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        } else {
            for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
                unsetenv(name);
        }
        PeerThread peer;
        ASSERT_TRUE(peer.Ok());
        ProtocolPeer::Reply reply;
        // The peer answers a login with this session key and report span; the key must come back
        // in heartbeats and in the sign-off.
        reply.key = "k-777";
        reply.reportSpan = 100;
        peer->SetReply(reply);

        ClientSettings settings(m_dir.File("qelclient.dat"));
        settings.SetUserName("alice.ddns");
        settings.SetPassword("s3cret!");
        settings.SetServer1("127.0.0.1");
        settings.SetServer2("127.0.0.1");
        settings.SetMainPort(peer->MainPort());
        settings.SetAssPort(peer->AssPort());
        settings.SetDomains({"alpha.example.net"});
        settings.SetAutoLogin(c.autoLogin);
        ASSERT_TRUE(settings.Save());

        ClientProcess client(m_exe, c.args);
        // The login fields show what the client read from the saved settings; the domain list goes
        // out with a trailing semicolon.
        ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(client.Pid()) + "/exe"),
                  m_dir.File(c.display ? "qelclient" : "qelclient-headless"));
        const KeyValueMap fields = peer->Of(CMD_LOGIN)[0].fields;
        EXPECT_EQ(*fields.Find("UserName"), "alice.ddns");
        EXPECT_EQ(*fields.Find("Password"), "s3cret!");
        EXPECT_EQ(*fields.Find("Domain0"), "alpha.example.net;");
        EXPECT_EQ(*fields.Find("MapPort"), "0");

        // Command 0 counts heartbeats here; the bytes of each are the session key alone.
        ASSERT_TRUE(peer.WaitFor(0, 3)) << "heartbeats";
        EXPECT_EQ(peer->Of(0)[0].bytes, "k-777");
        // The literals are split because \x01 followed directly by C would be read as one longer
        // hex escape. The messages with command fields 2 and 3, the empty one and the unframed
        // text must not bring a second login.
        for (const char* junk : {"", "\x01",
                                 "\x01"
                                 "C=2\x01",
                                 "\x01"
                                 "C=3\x01",
                                 "garbage"})
            peer->SendRaw(junk);
        // Two more heartbeats after the junk show that the session goes on.
        const size_t heartbeats = peer->Of(0).size();
        ASSERT_TRUE(peer.WaitFor(0, heartbeats + 2)) << "junk changes nothing";
        EXPECT_EQ(peer->Of(CMD_LOGIN).size(), 1u);

        client.Signal(SIGTERM);
        // The client must end within two seconds of SIGTERM, sign-off included.
        EXPECT_TRUE(ExitedWith(client.Wait(2s), 0));
        ASSERT_TRUE(peer.WaitFor(CMD_OFFLINE, 1));
        EXPECT_EQ(peer->Of(CMD_OFFLINE).size(), 1u);
        // The sign-off is command 5 carrying the key from the login reply, each field between \x01
        // separators.
        EXPECT_EQ(peer->Of(CMD_OFFLINE)[0].bytes, "\x01"
                                                  "C=5\x01K=k-777\x01");
        EXPECT_NE(Log().find(":INFO:登录成功\n"), std::string::npos);
    }
}

// Settings for an account at the peer, in the file at path.
void WriteAccount(const std::string& path, ProtocolPeer& peer, std::string_view extra = {})
{
    // The settings go to the given path; extra is appended raw after Save, so a test can add lines
    // the settings class would never write.
    ClientSettings settings(path);
    settings.SetUserName("alice.ddns");
    settings.SetPassword("s3cret!");
    settings.SetServer1("127.0.0.1");
    settings.SetServer2("127.0.0.1");
    settings.SetMainPort(peer.MainPort());
    settings.SetAssPort(peer.AssPort());
    ASSERT_TRUE(settings.Save());
    test::WriteFile(path, test::ReadFile(path) + std::string(extra));
}

int ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    // Returns the permission bits only, setuid, setgid and sticky included; -1 when stat fails.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(ClientProcessTest, QelclientHomeHoldsSettingsAndLog)
{
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    const std::string home = m_dir.File("home");
    std::filesystem::create_directory(home);
    // A comment is no comment to the format: the log says so, with the file and the line.
    WriteAccount(home + "/qelclient.dat", *peer, "# mine\n");
    // The appended comment is the file's last line and ends with a newline, so the count of
    // newlines is its line number.
    const int commentLine = test::CountOf(test::ReadFile(home + "/qelclient.dat"), "\n");
    // The variable only has to be set while the child is spawned, since posix_spawn copies the
    // environment at that moment.
    setenv("QELCLIENT_HOME", home.c_str(), 1);
    ClientProcess client(m_exe, {"-up"});
    unsetenv("QELCLIENT_HOME");
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    EXPECT_EQ(*peer->Of(CMD_LOGIN)[0].fields.Find("UserName"), "alice.ddns");
    client.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));

    const std::string log = test::ReadFile(home + "/qelclient.log");
    EXPECT_NE(log.find(kBanner), std::string::npos);
    EXPECT_NE(log.find(":WARN:设置文件" + home + "/qelclient.dat第" + std::to_string(commentLine) +
                       "行：以“#”开头"),
              std::string::npos)
        << log;
    // Once a home is given, nothing may be written beside the executable.
    EXPECT_FALSE(test::FileExists(m_dir.File("qelclient.log")));
}

TEST_F(ClientProcessTest, ReadOnlyProgramFolderKeepsFilesInTheXdgFolders)
{
    // Only root can switch the child to another user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user; runs in CI";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    // The program folder is root's; nobody may read it and nothing more.
    chmod(m_dir.Path().c_str(), 0755);
    const std::string home = m_dir.File("home");
    const std::string config = home + "/.config/QelClient";
    std::filesystem::create_directories(config);
    WriteAccount(config + "/qelclient.dat", *peer);
    // nobody must own every folder on the way down to the settings, and the file itself.
    for (const std::string& path : {home, home + "/.config", config, config + "/qelclient.dat"})
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;

    // With no XDG variables set, the expected folders lie under HOME, which points at the test
    // home only for the spawn.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                             "XDG_STATE_HOME", "QELCLIENT_HOME"})
        unsetenv(name);
    const std::string ownHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    ClientProcess client(m_exe, {"-up"}, [uid, gid] {
        // Groups first, then the group, then the user: after setuid the child could no longer drop
        // the others.
        return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
    });
    setenv("HOME", ownHome.c_str(), 1);
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    EXPECT_EQ(*peer->Of(CMD_LOGIN)[0].fields.Find("UserName"), "alice.ddns");
    const std::string state = home + "/.local/state/QelClient";
    bool loggedIn = false;
    // Up to 500 tries, 10 ms apart, for the login line in the log of the XDG state folder.
    for (int i = 0; i < 500 && !loggedIn; ++i) {
        loggedIn =
            test::ReadFile(state + "/qelclient.log").find(":INFO:登录成功\n") != std::string::npos;
        if (!loggedIn)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(loggedIn);
    client.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));

    // Each folder the client made for its state must be private to nobody: mode 0700 and owned by
    // that user.
    for (const std::string& folder : {home + "/.local", home + "/.local/state", state}) {
        EXPECT_EQ(ModeOf(folder), 0700) << folder;
        struct stat st
        {
        };
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << folder;
    }
    // Neither file may appear in the program folder the client cannot write.
    EXPECT_FALSE(test::FileExists(m_dir.File("qelclient.log")));
    EXPECT_FALSE(test::FileExists(m_dir.File("qelclient.dat")));
}

} // namespace

namespace {

// The notify socket systemd hands a Type=notify service, opened by the test.
class NotifySocket
{
public:
    // Binds a datagram socket at path; the client reaches it through NOTIFY_SOCKET, as with
    // systemd's notify protocol.
    explicit NotifySocket(const std::string& path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ok() const { return m_ok; }

    // The next message, or empty after the deadline.
    std::string Next(int timeoutMs = 10000)
    {
        // Each datagram is one whole message; poll bounds the wait, and a timeout or failed read
        // gives an empty string.
        pollfd fd{m_fd, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
};

class ServiceProcessTest : public ClientProcessTest
{
protected:
    void WriteSettings(ProtocolPeer& peer)
    {
        ClientSettings settings(m_dir.File("qelclient.dat"));
        settings.SetUserName("alice.ddns");
        settings.SetPassword("s3cret!");
        settings.SetServer1("127.0.0.1");
        settings.SetServer2("127.0.0.1");
        settings.SetMainPort(peer.MainPort());
        settings.SetAssPort(peer.AssPort());
        ASSERT_TRUE(settings.Save());
    }

    // The client as systemd would start it: in a mount namespace of its own where the mark
    // of a systemd host exists, so nothing outside changes.
    std::vector<std::string> UnderSystemd()
    {
        // unshare -m gives sh a private mount namespace; a tmpfs on /run holding
        // /run/systemd/system makes the client see a systemd host. $0 is m_exe, the argument after
        // the script, and exec replaces the shell with it.
        return {"-m", "sh", "-c",
                "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec \"$0\" -service",
                m_exe};
    }
};

TEST_F(ServiceProcessTest, SystemdServiceReportsItsStatesAndSignsOff)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace; runs in CI";
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    WriteSettings(*peer);
    NotifySocket notify(m_dir.File("notify"));
    ASSERT_TRUE(notify.Ok());
    setenv("NOTIFY_SOCKET", m_dir.File("notify").c_str(), 1);
    // NOTIFY_SOCKET only needs to be set while the child is spawned.
    ClientProcess client("/usr/bin/unshare", UnderSystemd());
    unsetenv("NOTIFY_SOCKET");

    // Expected order: starting with a timeout extension, ready once running, then stopping and
    // stopped after SIGTERM.
    EXPECT_EQ(notify.Next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=7000000");
    EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1)) << "logs in with the stored account at once";
    ASSERT_TRUE(peer.WaitFor(0, 1));
    client.Signal(SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(notify.Next(), "STATUS=Stopped");
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));
    // The sign-off is sent exactly once, although the service also reports its stop to systemd.
    ASSERT_TRUE(peer.WaitFor(CMD_OFFLINE, 1));
    EXPECT_EQ(peer->Of(CMD_OFFLINE).size(), 1u);
}

// The installed unit hands the service a state folder and a logs folder of its own.
TEST_F(ServiceProcessTest, SystemdServiceKeepsItsFilesInTheUnitsFolders)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace; runs in CI";
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    // Settings are read from the state folder and the log is written to the logs folder, both
    // handed over through the unit's environment variables.
    const std::string state = m_dir.File("state");
    const std::string logs = m_dir.File("logs");
    std::filesystem::create_directory(state);
    std::filesystem::create_directory(logs);
    WriteAccount(state + "/qelclient.dat", *peer);
    NotifySocket notify(m_dir.File("notify"));
    ASSERT_TRUE(notify.Ok());
    setenv("NOTIFY_SOCKET", m_dir.File("notify").c_str(), 1);
    setenv("STATE_DIRECTORY", state.c_str(), 1);
    setenv("LOGS_DIRECTORY", logs.c_str(), 1);
    ClientProcess client("/usr/bin/unshare", UnderSystemd());
    for (const char* name : {"NOTIFY_SOCKET", "STATE_DIRECTORY", "LOGS_DIRECTORY"})
        unsetenv(name);

    EXPECT_EQ(notify.Next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=7000000");
    EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1)) << "the account of the state folder";
    EXPECT_EQ(*peer->Of(CMD_LOGIN)[0].fields.Find("UserName"), "alice.ddns");
    client.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));
    // The log must be in the logs folder, and neither file may be beside the executable.
    EXPECT_NE(test::ReadFile(logs + "/qelclient.log").find(":INFO:登录成功\n"), std::string::npos);
    EXPECT_FALSE(test::FileExists(m_dir.File("qelclient.log")));
    EXPECT_FALSE(test::FileExists(m_dir.File("qelclient.dat")));
}

// A service systemd started sends its lines to the journal as well: here a socket of the
// test's own, mounted where journald's would be.
TEST_F(ServiceProcessTest, SystemdServiceLogsToTheJournal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace; runs in CI";
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    WriteSettings(*peer);
    NotifySocket notify(m_dir.File("notify"));
    NotifySocket journal(m_dir.File("journal"));
    ASSERT_TRUE(notify.Ok() && journal.Ok());
    setenv("NOTIFY_SOCKET", m_dir.File("notify").c_str(), 1);
    // A process systemd started carries an INVOCATION_ID; with it set, the client is expected to
    // write to the journal as well.
    setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    // $1 is the test's journal socket, bind-mounted over an empty file where journald's socket
    // would be; $0 is the client.
    ClientProcess client("/usr/bin/unshare",
                         {"-m", "sh", "-c",
                          "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system "
                          "/run/systemd/journal && touch /run/systemd/journal/socket && "
                          "mount --bind \"$1\" /run/systemd/journal/socket && exec \"$0\" -service",
                          m_exe, m_dir.File("journal")});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");

    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    bool loggedIn = false;
    // Each datagram is one journal entry; the loop stops at the first with the login message,
    // priority 6 and the client's identifier, or when a read times out.
    for (std::string entry = journal.Next(); !entry.empty() && !loggedIn; entry = journal.Next())
        loggedIn = entry.find("MESSAGE=登录成功\n") != std::string::npos &&
                   entry.find("PRIORITY=6\n") != std::string::npos &&
                   entry.find("SYSLOG_IDENTIFIER=QELClient\n") != std::string::npos;
    EXPECT_TRUE(loggedIn);
    client.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));
    EXPECT_NE(Log().find(":INFO:登录成功\n"), std::string::npos) << "and to the file";
}

// A session bus address that leads to a socket of the test's own, which only counts the
// connections it is offered.
class BusListener
{
public:
    explicit BusListener(const std::string& path)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_ok = m_fd >= 0 &&
               bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(m_fd, 8) == 0;
    }
    ~BusListener()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ok() const { return m_ok; }
    int Connections()
    {
        int count = 0;
        while (true) {
            // The socket is non-blocking, so accept4 fails once the backlog is empty, and the
            // count so far is returned.
            const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return count;
            close(fd);
            ++count;
        }
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Desktop notices belong to the windowed client: a service whose login is refused says so
// in its log, and never reaches for a session bus, even where a display is named.
TEST_F(ServiceProcessTest, SystemdServiceNeverTouchesTheSessionBus)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace; runs in CI";
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    // A refused login is the case in which the windowed client would raise a desktop notice.
    peer->SetLoginMode(ProtocolPeer::LoginMode::Refuse);
    peer->SetRefusal("账号已过期", 3);
    WriteSettings(*peer);
    BusListener bus(m_dir.File("bus"));
    ASSERT_TRUE(bus.Ok());
    {
        // The listener sees a connection when one comes.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_dir.File("bus").c_str());
        ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(probe);
        ASSERT_EQ(bus.Connections(), 1);
    }
    NotifySocket notify(m_dir.File("notify"));
    ASSERT_TRUE(notify.Ok());
    setenv("NOTIFY_SOCKET", m_dir.File("notify").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + m_dir.File("bus")).c_str(), 1);
    ClientProcess client("/usr/bin/unshare", UnderSystemd());
    unsetenv("NOTIFY_SOCKET");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    // Waits until the refusal reason reaches the log before stopping, so the bus check covers the
    // whole refused login.
    ASSERT_TRUE(WaitForLog("账号已过期"));
    client.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));
    EXPECT_EQ(bus.Connections(), 0);
}

TEST_F(ServiceProcessTest, SystemdServiceStartedFromAConsoleEndsAtOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace; runs in CI";
    // A -service start on a systemd host without NOTIFY_SOCKET counts as started from a console;
    // the client must end with 0 before it logs its banner.
    unsetenv("NOTIFY_SOCKET");
    ClientProcess client("/usr/bin/unshare", UnderSystemd());
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));
    EXPECT_EQ(Log().find("VARNEK DDNS"), std::string::npos) << "the client never started";
}

TEST_F(ServiceProcessTest, WithoutSystemdTheServiceLeavesTheTerminalAndKeepsTheSession)
{
    // Runs only on hosts without systemd, where -service leaves the terminal.
    if (PlatformInfo::Get().platformId != PlatformInfo::kWithoutSystemd)
        GTEST_SKIP() << "this host runs systemd";
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    WriteSettings(*peer);
    ClientProcess client(m_exe, {"-service"});
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    ASSERT_TRUE(peer.WaitFor(0, 1));
    // getsid equal to the pid means the client leads a new session of its own, away from the
    // test's terminal.
    EXPECT_EQ(getsid(client.Pid()), client.Pid()) << "a session of its own";
    client.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(client.Wait(), 0));
    // The detached client still signs off on SIGTERM.
    ASSERT_TRUE(peer.WaitFor(CMD_OFFLINE, 1));
}

} // namespace
