// The options of the client's command line, run as processes from a copy of the client in
// a directory of its own, and the questions they ask a running client over its socket.
#include "config/ClientSettings.h"
#include "ddns/ServerMessage.h"
#include "platform/ControlClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackNamespace.h"
#include "tests/support/NetChain.h"
#include "tests/support/PeerThread.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::PeerThread;

using test::Outcome;

// Each test gets a fresh temporary folder with copies of both executables. The tests write
// qelclient.dat and read qelclient.log beside the copy, as --help and --show-config expect.
class CommandLineProcessTest : public ::testing::Test
{
protected:
    // Both builds are copied. The start-at-boot entry names the headless copy, and --version must
    // still work once that copy is removed.
    void SetUp() override
    {
        // Without a display: the options must need none, and the client runs headless.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            unsetenv(name);
        m_exe = m_dir.File("qelclient");
        std::filesystem::copy_file(QEL_CLIENT_EXE, m_exe);
        std::filesystem::copy_file(QEL_CLIENT_HEADLESS_EXE, m_dir.File("qelclient-headless"));
    }
    // Ends a client that a test started and left running, so it does not outlive its folder.
    void TearDown() override { m_client.Kill(); }

    // Runs the client with these arguments and this standard input to its end.
    Outcome Tool(std::vector<std::string> args, const std::string& input = "",
                 std::chrono::milliseconds limit = 10s)
    {
        // The copy in the test folder becomes argv[0]. The limit bounds how long the run may take.
        args.insert(args.begin(), m_exe);
        return test::RunToEnd(args, input, m_dir.Path(), limit);
    }

    // Starts the client itself; its stderr goes to the file "client.err".
    void StartClient(std::vector<std::string> args)
    {
        // The client's stdout goes to client.out. The foreground tests read client.err for the log
        // copy.
        args.insert(args.begin(), m_exe);
        ASSERT_TRUE(m_client.Start(args, "", m_dir.File("client.out"), m_dir.File("client.err")));
    }
    // Ends the client as a signal does.
    void StopClient()
    {
        // SIGTERM lets the client end as it does on a signal. Kill after the ten-second wait ends
        // one that ignored it.
        m_client.Signal(SIGTERM);
        m_client.Wait(10s);
        m_client.Kill();
    }

    // Points both servers at the loopback peer and its two ports, with the password saved. A
    // started client or --check then logs in to the test peer without asking for anything.
    void WriteSettings(const ProtocolPeer& peer, const std::string& user = "alice.ddns")
    {
        ClientSettings settings(m_dir.File("qelclient.dat"));
        settings.SetUserName(user);
        settings.SetPassword("s3cret!");
        settings.SetSavePassword(true);
        settings.SetServer1("127.0.0.1");
        settings.SetServer2("127.0.0.1");
        settings.SetMainPort(peer.MainPort());
        settings.SetAssPort(peer.AssPort());
        ASSERT_TRUE(settings.Save());
    }

    // The status as --status --json prints it, once it is in this state.
    Json StatusOnceIn(const std::string& state, int expectedCode)
    {
        // Polls up to 500 times, 10 ms apart, because the client changes state on its own
        // schedule. Exit code and state must both match: "online" comes with 0, while "stopped"
        // and "logging in" come with 3. Parsing without exceptions yields a non-object for output
        // that is not JSON, so such output just counts as a miss.
        Outcome outcome;
        for (int i = 0; i < 500; ++i) {
            outcome = Tool({"--status", "--json"});
            const Json json = Json::parse(outcome.out, nullptr, false);
            if (outcome.code == expectedCode && json.is_object() &&
                json.value("state", "") == state)
                return json;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no status '" << state << "': " << outcome.code << " " << outcome.out
                      << outcome.err;
        // Returned after the failure is recorded, so the test goes on and reports its later checks
        // too.
        return {};
    }

    // The raw file text, for byte-for-byte comparisons.
    std::string Settings() const { return test::ReadFile(m_dir.File("qelclient.dat")); }

    // What the script prints, stdout and stderr in their order, run by sh in a mount
    // namespace of its own with the client's path as $0.
    std::string InMountNamespace(const std::string& script)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            // Stdout and stderr share one file, so their lines keep the order they were written
            // in.
            const int out =
                open(m_dir.File("service.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            // unshare -m gives sh its own mount namespace, so the script's tmpfs mounts hide host
            // folders only from it. The argument after the script becomes $0, the client's path.
            execl("/usr/bin/unshare", "unshare", "-m", "sh", "-c", script.c_str(), m_exe.c_str(),
                  nullptr);
            // Reached only if exec failed. _exit skips the atexit handlers the child inherited
            // from the test process.
            _exit(127);
        }
        int status = 0;
        // Waits only for a real child. A failed fork is reported below, and the file is read as it
        // stands.
        if (pid > 0)
            waitpid(pid, &status, 0);
        EXPECT_GT(pid, 0) << "fork";
        return test::ReadFile(m_dir.File("service.out"));
    }

    test::TempDir m_dir;
    std::string m_exe;
    test::ChildProcess m_client;
};

// Error output is expected to be exactly one line, so counting newlines is enough.
int Lines(const std::string& text)
{
    return test::CountOf(text, "\n");
}

// The abstract socket name the running client listens on carries the user id. InstanceName(0) is
// the name a client running as root uses.
std::string InstanceName(uid_t uid)
{
    return "vnk_QELClient_Win32_Instance_Mutex." + std::to_string(uid);
}

TEST_F(CommandLineProcessTest, OptionsPrintTheirResultAndExit)
{
    // A password is stored but must never appear in any option's output.
    ClientSettings settings(m_dir.File("qelclient.dat"));
    settings.SetUserName("carol");
    settings.SetPassword("hidden-pw");
    settings.SetServer1("ddns1.example.org");
    settings.SetDomains({"carol.example.net"});
    ASSERT_TRUE(settings.Save());

    struct Case
    {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out; // each stands in the output
    };
    const std::string settingsPath = m_dir.File("qelclient.dat");
    // --status, --login and --logout ask the running client. None runs here, so each exits 4, and
    // --status --json still prints a state.
    const Case cases[] = {
        {{"--help"}, 0, {"--set-account USER", "--status [--json]", settingsPath, "Exit codes"}},
        {{"-h"}, 0, {"--check", m_dir.File("qelclient.log")}},
        {{"--version"}, 0, {"VARNEK DDNS (Qel) Version 3.00 Protocol 206\n", "protocol 206"}},
        {{"-V"}, 0, {"Version 3.00"}},
        {{"--show-config"},
         0,
         {"SERVER1=ddns1.example.org", "USER_NAME=carol", "USER_PASSWORD=********",
          "DOMAIN0=carol.example.net", "login port", "settings file: " + settingsPath}},
        {{"--status"}, 4, {}},
        {{"--status", "--json"}, 4, {"{\"state\":\"not running\"}"}},
        {{"--login"}, 4, {}},
        {{"--logout"}, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome outcome = Tool(c.args);
        EXPECT_EQ(outcome.code, c.code) << outcome.err;
        for (const std::string& text : c.out)
            EXPECT_NE(outcome.out.find(text), std::string::npos) << text << " in\n" << outcome.out;
        // --show-config prints the password only masked.
        EXPECT_EQ(outcome.out.find("hidden-pw"), std::string::npos);
        // Success writes nothing on stderr; each failing case writes exactly one line.
        EXPECT_EQ(Lines(outcome.err), c.code == 0 ? 0 : 1) << outcome.err;
    }
    EXPECT_EQ(test::ReadFile(m_dir.File("qelclient.log")).find("VARNEK DDNS"), std::string::npos)
        << "no option starts the client";
}

TEST_F(CommandLineProcessTest, ShowConfigListsTheLinesReadOtherwise)
{
    test::WriteFile(m_dir.File("qelclient.dat"),
                    "\nUSER_NAME = dave\n# my server\nSERVER1=a.example\nSERVERS=b.example\n");
    const Outcome outcome = Tool({"--show-config"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    for (const char* text :
         {"line 2: blanks around \"=\"", "line 3: a line starting with \"#\" is no comment",
          "line 5: unknown key \"SERVERS\"", "SERVER1=ddns.varnek.example"})
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text << " in\n" << outcome.out;
}

// With a display qelclient answers itself, without Qt's application; the headless build
// answers the same.
TEST_F(CommandLineProcessTest, BothExecutablesAnswer)
{
    // No display variables are set here, so this run is the reference output.
    const Outcome headless = Tool({"--version"});
    ASSERT_EQ(headless.code, 0);
    // With a display platform named, the client must answer by itself: the same text as before and
    // nothing on stderr.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const Outcome windowed = Tool({"--version"});
    EXPECT_EQ(windowed.code, 0);
    EXPECT_EQ(windowed.out, headless.out);
    EXPECT_EQ(windowed.err, "");
    const Outcome status = Tool({"--status"});
    EXPECT_EQ(status.code, 4);
    EXPECT_EQ(status.err, "qelclient: no client is running\n");
    // With the headless copy gone and no display, qelclient must still answer on its own.
    std::filesystem::remove(m_dir.File("qelclient-headless"));
    unsetenv("QT_QPA_PLATFORM");
    const Outcome alone = Tool({"--version"});
    EXPECT_EQ(alone.code, 0) << "qelclient answers when the headless build is missing";
    EXPECT_EQ(alone.out, headless.out);
}

TEST_F(CommandLineProcessTest, BadInputIsOneLineAndExitTwo)
{
    // Known content with a leading blank line. After every rejected command the file must still
    // equal it, so rejection comes before any write.
    const std::string before = "\nUSER_NAME=keep\n";
    // Each case is refused as a whole. Examples: a host with "_", a leading "-" or an empty label;
    // port 0, 65536 or a word; three servers; a ping count of 0 or 100; a trace value of 256 or
    // -1.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--help", "extra"},
        {"--status", "--xml"},
        {"--set-account"},
        {"--set-account", ""},
        {"--set-account", "a\tb"},
        {"--set-account", "alice", "--password"},
        {"--set-server"},
        {"--set-server", "bad_host"},
        {"--set-server", "-lead.example"},
        {"--set-server", "a..example"},
        {"--set-server", "h.example:0"},
        {"--set-server", "h.example:65536"},
        {"--set-server", "h.example:port"},
        {"--set-server", "a.example:1", "b.example:2"},
        {"--set-server", "a.example", "b.example", "c.example"},
        {"--auto-login"},
        {"--auto-login", "maybe"},
        {"--check", "now"},
        {"--ping"},
        {"--ping", "h.example", "0"},
        {"--ping", "h.example", "100"},
        {"--ping", "h.example", "x"},
        {"--ping", "h.example", "1", "2"},
        {"--trace"},
        {"--trace", "h.example", "256"},
        {"--trace", "h.example", "-1"},
    };
    for (const auto& args : cases) {
        test::WriteFile(m_dir.File("qelclient.dat"), before);
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        // A password is always on stdin, so the --set-account cases fail on their arguments, not
        // for want of input.
        const Outcome outcome = Tool(args, "pw\n");
        EXPECT_EQ(outcome.code, 2);
        EXPECT_EQ(Lines(outcome.err), 1) << outcome.err;
        // rfind from position 0 checks that stderr starts with the program prefix.
        EXPECT_EQ(outcome.err.rfind("qelclient: ", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(Settings(), before) << "bad input changes nothing";
    }
    // An empty password, and one too long.
    for (const std::string& input : {std::string("\n"), std::string(300, 'x') + "\n"}) {
        const Outcome outcome = Tool({"--set-account", "alice"}, input);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_EQ(Lines(outcome.err), 1) << outcome.err;
    }
    // An unreadable password file is a runtime failure, exit 1, not a usage error.
    const Outcome missing =
        Tool({"--set-account", "alice", "--password-file", m_dir.File("nothing")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(Lines(missing.err), 1) << missing.err;
}

// A user who never ran the client has no folder for its settings yet: the options that
// store something make it, private.
TEST_F(CommandLineProcessTest, StoringOptionsMakeTheClientsFolder)
{
    const std::string home = m_dir.File("fresh/QelClient");
    // The caller's value is saved and restored right after the run, so the variable set here does
    // not reach later tests in this process.
    const char* old = std::getenv("QELCLIENT_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("QELCLIENT_HOME", home.c_str(), 1);
    // Neither "fresh" nor QelClient exists yet, so the client must create both levels.
    const Outcome account = Tool({"--set-account", "sid"}, "stdin-pw\n");
    if (saved)
        setenv("QELCLIENT_HOME", saved->c_str(), 1);
    else
        unsetenv("QELCLIENT_HOME");
    EXPECT_EQ(account.code, 0) << account.err;
    EXPECT_TRUE(test::FileExists(home + "/qelclient.dat"));
    struct stat info = {};
    ASSERT_EQ(stat(home.c_str(), &info), 0);
    // Only the permission bits are compared: owner-only access.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The tool windows' ping and route trace from the command line, as a user without any
// privilege, across the namespace chain: the kernel's ICMP datagram socket serves both.
TEST_F(CommandLineProcessTest, PingAndTraceWithoutPrivilege)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the namespace chain; runs in CI";
    test::NetChain chain;
    ASSERT_EQ(chain.Up(), 0);
    // Lets group ids 0 to 65534 open ICMP datagram sockets in the client namespace. That covers
    // nobody's 65534 without raw-socket privilege.
    ASSERT_TRUE(chain.In("client", "sysctl -qw net.ipv4.ping_group_range='0 65534'"));
    // The folder is opened to others so the unprivileged user can reach the copied executable.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    // setpriv drops to uid and gid 65534 with no supplementary groups, then runs the copy with a
    // 60-second limit.
    const auto asNobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", m_exe});
        return test::RunToEnd(args, "", m_dir.Path(), 60s, "nobody");
    };

    const Outcome trace = asNobody({"--trace", "10.77.4.2"});
    EXPECT_EQ(trace.code, 0) << trace.err;
    const std::vector<std::string> hops = {"  1  10.77.1.2 ", "  2  10.77.2.2 ", "  3  10.77.3.2 ",
                                           "  4  10.77.4.2        到达目的主机!"};
    for (const auto& hop : hops)
        EXPECT_NE(trace.out.find(hop), std::string::npos) << hop << "\n" << trace.out;
    EXPECT_EQ(Lines(trace.out), 4) << trace.out;

    const Outcome ping = asNobody({"--ping", "10.77.4.2", "2"});
    EXPECT_EQ(ping.code, 0) << ping.err;
    // Two echo requests, so two reply lines.
    EXPECT_EQ(test::CountOf(ping.out, "from: 10.77.4.2"), 2) << ping.out;
    // An address in the last subnet that no host answers for: exit 1 with a time-out line.
    const Outcome lost = asNobody({"--ping", "10.77.4.99", "1"});
    EXPECT_EQ(lost.code, 1) << lost.out;
    EXPECT_NE(lost.out.find("Request Timed Out"), std::string::npos) << lost.out;
}

TEST_F(CommandLineProcessTest, SetAccountFromTerminalStdinAndFile)
{
    // Only the first line of the file is the password.
    test::WriteFile(m_dir.File("pw"), "from-file-pw\nsecond line ignored\n");
    struct Case
    {
        const char* how;
        std::vector<std::string> args;
        std::string password;
    };
    const Case cases[] = {
        {"terminal", {"--set-account", "tina"}, "tty-pw 1"},
        {"stdin", {"--set-account", "sid"}, "stdin-pw"},
        {"file", {"--set-account", "fay", "--password-file", m_dir.File("pw")}, "from-file-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case starts with no settings file, so the stored account and the file mode come
        // from this run alone.
        std::filesystem::remove(m_dir.File("qelclient.dat"));
        int code = -1;
        if (std::string(c.how) == "terminal") {
            int master = -1;
            // The child gets a pseudo-terminal as its controlling terminal and stdin. The client
            // then reads from a terminal, with its prompt, instead of from a pipe.
            const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // execv takes char* pointers, so the strings are cast. A hand-built argv needs the
                // trailing null.
                std::vector<char*> argv{m_exe.data()};
                for (const auto& a : c.args)
                    argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                execv(m_exe.c_str(), argv.data());
                // Reached only if exec failed.
                _exit(127);
            }
            // Typed once the prompt stands, so the echo is already off.
            std::string seen;
            char buffer[256];
            // Appends whatever the terminal shows to seen. Returns false when nothing came within
            // the wait, or when the read failed or hit the end.
            auto readSome = [&](std::chrono::milliseconds wait) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
                    const ssize_t n = read(master, buffer, sizeof buffer);
                    if (n > 0)
                        seen.append(buffer, static_cast<size_t>(n));
                    return n > 0;
                }
                return false;
            };
            // Up to 100 waits of 50 ms, about five seconds, for the prompt.
            for (int i = 0; i < 100 && seen.find("Password: ") == std::string::npos; ++i)
                readSome(50ms);
            ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
            const std::string typed = c.password + "\n";
            ASSERT_EQ(write(master, typed.data(), typed.size()),
                      static_cast<ssize_t>(typed.size()));
            // Drains output until half a second passes quietly, so the client's confirmation lands
            // in seen.
            while (readSome(500ms)) {
            }
            // A client that lost the typed line would wait for ever.
            int status = 0;
            pid_t ended = 0;
            // Up to 100 non-blocking checks, with reads in between so unread terminal output
            // cannot hold the child up; about ten seconds in all.
            for (int i = 0; i < 100 && ended == 0; ++i) {
                ended = waitpid(pid, &status, WNOHANG);
                if (ended == 0)
                    readSome(100ms);
            }
            if (ended == 0) {
                // A hung client is killed and reaped so the test ends; its code then fails below.
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            close(master);
            // A client ended by a signal counts as -1.
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Echo was off, so the typed password must not appear in what the terminal showed.
            EXPECT_EQ(seen.find(c.password), std::string::npos) << "echoed: " << seen;
            EXPECT_NE(seen.find("account tina stored"), std::string::npos) << seen;
        } else {
            const Outcome outcome = Tool(c.args, c.password + "\n");
            code = outcome.code;
            // Input that is not a terminal gets no prompt, so stderr stays empty.
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(outcome.out.find(c.password), std::string::npos);
        }
        EXPECT_EQ(code, 0);

        const std::string text = Settings();
        // The password is stored only in the form ClientSettings::EncodePassword gives, on a line
        // of its own.
        EXPECT_NE(text.find("\nUSER_PASSWORD=" + ClientSettings::EncodePassword(c.password) + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find(c.password), std::string::npos) << "the file holds Base64 only";
        ClientSettings readBack(m_dir.File("qelclient.dat"));
        ASSERT_TRUE(readBack.Load());
        // c.args[1] is the account name every case passes.
        EXPECT_EQ(readBack.GetUserName(), c.args[1]);
        EXPECT_EQ(readBack.GetPassword(), c.password);
        struct stat info
        {
        };
        ASSERT_EQ(stat(m_dir.File("qelclient.dat").c_str(), &info), 0);
        // The file holding the password is owner read/write only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(CommandLineProcessTest, StatusLoginLogoutAndANewAccountOfTheRunningClient)
{
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    ProtocolPeer::Reply reply;
    // 2000 must come back as report_span_s 2.0, so the status reports the span in seconds.
    reply.reportSpan = 2000;
    reply.domains = {{"alpha.example.net", 1, "", "2027-06-30", true}};
    peer->SetReply(reply);
    WriteSettings(*peer);

    // -f keeps the client in the foreground with its log on stderr; -up logs in at start.
    StartClient({"-f", "-up"});
    // The count is the total number of logins the peer has seen: 1 here, 2 after --login and 3
    // after the account change.
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    Json status = StatusOnceIn("online", 0);
    EXPECT_EQ(status["account"], "alice.ddns");
    EXPECT_EQ(status["server"], "127.0.0.1");
    EXPECT_EQ(status["egress"], "127.0.0.1");
    EXPECT_EQ(status["report_span_s"], 2.0);
    EXPECT_LT(status["session_age_s"].get<int>(), 5);
    EXPECT_LT(status["last_heartbeat_age_s"].get<int>(), 5);
    EXPECT_EQ(status["upnp"]["mapped"], false);
    ASSERT_EQ(status["domains"].size(), 1u);
    EXPECT_EQ(status["domains"][0]["name"], "alpha.example.net");
    EXPECT_EQ(status["domains"][0]["level"], 1);
    EXPECT_EQ(status["domains"][0]["expiry"], "2027-06-30");
    EXPECT_EQ(status["domains"][0]["resolves_here"], true);

    const Outcome text = Tool({"--status"});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("state:          online\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("s3cret!"), std::string::npos);
    EXPECT_EQ(text.err, "");
    // The foreground switch copies the log to stderr.
    EXPECT_NE(test::ReadFile(m_dir.File("client.err")).find("登录成功"), std::string::npos);

    const Outcome logout = Tool({"--logout"});
    EXPECT_EQ(logout.code, 0) << logout.err;
    ASSERT_TRUE(peer.WaitFor(CMD_OFFLINE, 1));
    // After logout the state is "stopped", exit 3, and no server is shown.
    status = StatusOnceIn("stopped", 3);
    EXPECT_TRUE(status["server"].is_null());

    const Outcome login = Tool({"--login"});
    EXPECT_EQ(login.code, 0) << login.err;
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 2));
    StatusOnceIn("online", 0);

    // A changed account: the running client logs in again with it.
    const Outcome changed = Tool({"--set-account", "bob.ddns"}, "n3w-pw\n");
    EXPECT_EQ(changed.code, 0) << changed.err;
    EXPECT_NE(changed.out.find("logs in again"), std::string::npos) << changed.out;
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 3));
    // Index 2 is the third login the peer received, the one after the change; it carries the
    // password as typed.
    const KeyValueMap fields = peer->Of(CMD_LOGIN)[2].fields;
    EXPECT_EQ(*fields.Find("UserName"), "bob.ddns");
    EXPECT_EQ(*fields.Find("Password"), "n3w-pw");
    EXPECT_EQ(StatusOnceIn("online", 0)["account"], "bob.ddns");

    const Outcome check = Tool({"--check"});
    EXPECT_EQ(check.code, 1) << "no check beside a running client";
    EXPECT_EQ(Lines(check.err), 1);

    // While the server stays silent the client is logging in.
    peer->SetLoginMode(ProtocolPeer::LoginMode::Silent);
    peer->SendRelogin();
    status = StatusOnceIn("logging in", 3);
    EXPECT_EQ(status["account"], "bob.ddns");
    StopClient();
    // After SIGTERM nothing answers on the socket, so the result is the not-running code 4.
    EXPECT_EQ(Tool({"--status", "--json"}).code, 4);
}

TEST_F(CommandLineProcessTest, AnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user; runs in CI";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    WriteSettings(*peer);
    // Started as root, the client listens under root's name, InstanceName(0).
    StartClient({"-up"});
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    StatusOnceIn("online", 0);

    // The child reports back through a pipe, since its own gtest checks would not reach this
    // process.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        std::string answer = "no answer";
        // setgid comes first: once the user id is dropped, the process could no longer change its
        // group.
        if (setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0)
            ControlClient::Ask(InstanceName(0), "status", answer);
        else
            answer = "cannot drop to nobody";
        [[maybe_unused]] const ssize_t n = write(pipeFds[1], answer.data(), answer.size());
        _exit(0);
    }
    // Closing this copy of the write end lets read see end of file once the child has written and
    // exited.
    close(pipeFds[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(answer, "{\"error\":\"permission denied\"}");
    // The client serves its own user on.
    StatusOnceIn("online", 0);
}

// Each socket question gets its answer while a slow asker holds a connection open.
TEST_F(CommandLineProcessTest, ASlowAskerStallsNobody)
{
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    WriteSettings(*peer);
    StartClient({"-up"});
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    StatusOnceIn("online", 0);

    std::string answer;
    // This connection sends part of a request and then stays silent but open.
    const int slow = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = InstanceName(getuid());
    // The zero-initialised address leaves sun_path[0] as 0, which makes this an abstract socket
    // name on Linux. The length counts that byte plus the name, with no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    // Three bytes of "status": an unfinished request.
    ASSERT_EQ(write(slow, "sta", 3), 3);
    const auto start = std::chrono::steady_clock::now();
    struct Case
    {
        std::string request;
        const char* answer;
    };
    // Each question goes on a fresh connection: a known one, an unknown one and one of 100 bytes.
    // All must be answered within a second while the slow one stays open.
    for (const Case& c : {Case{"status", "\"state\":\"online\""}, Case{"bogus", "unknown command"},
                          Case{std::string(100, 'x'), "request too long"}}) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ControlClient::Ask(name, c.request, answer), ControlClient::Result::Answered);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The slow one is dropped after its time.
    pollfd p{slow, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(read(slow, &byte, 1), 0);
    close(slow);
}

// Askers past the limit are told so at once; the place of a slow one frees after its time.
TEST_F(CommandLineProcessTest, TooManyAskersAreTurnedAway)
{
    PeerThread peer;
    ASSERT_TRUE(peer.Ok());
    WriteSettings(*peer);
    StartClient({"-up"});
    ASSERT_TRUE(peer.WaitFor(CMD_LOGIN, 1));
    StatusOnceIn("online", 0);

    const std::string name = InstanceName(getuid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    std::vector<int> silent;
    // Sixteen connections that never send anything take up the client's places once it has
    // accepted them.
    for (int i = 0; i < 16; ++i) {
        silent.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(connect(silent.back(), reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    std::string answer;
    // The server takes them in its own time: ask until the places are full.
    for (int i = 0; i < 100 && answer.find("busy") == std::string::npos; ++i)
        ControlClient::Ask(name, "status", answer);
    EXPECT_EQ(answer, "{\"error\":\"busy\"}");
    const Outcome status = Tool({"--status"});
    // --status turns the busy answer into exit 1 with the refusal on stderr.
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.err, "qelclient: the running client refused: busy\n");

    // The status is reachable again while the silent connections are still open here, so the
    // client must drop them after their time.
    StatusOnceIn("online", 0);
    for (int fd : silent)
        close(fd);
}

TEST_F(CommandLineProcessTest, CheckAcceptedAndRefused)
{
    struct Case
    {
        ProtocolPeer::LoginMode mode;
        int code;
        const char* out;
        const char* err;
    };
    // An accepted login exits 0 and sends one offline notice to end the session --check opened. A
    // refused one exits 1 with the server's reason on stderr and sends no notice.
    const Case cases[] = {
        {ProtocolPeer::LoginMode::Accept, 0, "accepted by 127.0.0.1, egress address 127.0.0.1", ""},
        {ProtocolPeer::LoginMode::Refuse, 1, "logging in as alice.ddns", "refused: 密码错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A new peer for each case, so its message counts start at zero.
        PeerThread peer;
        ASSERT_TRUE(peer.Ok());
        peer->SetLoginMode(c.mode);
        peer->SetRefusal("密码错误", 3);
        WriteSettings(*peer);
        const Outcome outcome = Tool({"--check"});
        EXPECT_EQ(outcome.code, c.code) << outcome.err;
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        EXPECT_EQ(peer->Of(CMD_LOGIN).size(), 1u);
        EXPECT_EQ(peer->Of(CMD_OFFLINE).size(), c.code == 0 ? 1u : 0u) << "offline notice";
    }
}

// The same commands as the tray's, in a mount namespace of their own where /etc/cron.d is
// empty and no systemd runs, so nothing outside changes; first with no cron daemon at all,
// then with one on the PATH.
TEST_F(CommandLineProcessTest, InstallAndRemoveTheStartAtBoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace; runs in CI";
    // tmpfs over /run, /etc/cron.d, /usr/sbin and /usr/local/sbin, if it exists, hides any real
    // cron binary and entries. The first install therefore finds no cron daemon. A stub script
    // named cron in /run/cron, put first on PATH, then counts as one.
    const std::string script =
        "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/cron.d && "
        "mount -t tmpfs tmpfs /usr/sbin && "
        "{ [ ! -d /usr/local/sbin ] || mount -t tmpfs tmpfs /usr/local/sbin; } && "
        "PATH=/usr/bin:/bin \"$0\" --install-service; echo \"nocron=$?\"; ls /etc/cron.d; "
        "mkdir /run/cron && printf '#!/bin/sh\\n' >/run/cron/cron && chmod +x /run/cron/cron && "
        "export PATH=/run/cron:/usr/bin:/bin; "
        "\"$0\" --install-service; echo \"install=$?\"; cat /etc/cron.d/QELClient; "
        "\"$0\" --remove-service; echo \"remove=$?\"; "
        "\"$0\" --remove-service; echo \"again=$?\"; ls /etc/cron.d";
    const std::string out = InMountNamespace(script);
    const std::string headless = m_dir.File("qelclient-headless");
    // The @reboot line runs the headless copy as root with -service, the switch CommandLineInfo
    // reads as service mode. A second removal finds nothing and exits 1.
    EXPECT_EQ(out, "qelclient: No cron daemon (cron or crond) is installed - the QELClient "
                   "service was not installed\n"
                   "nocron=1\n"
                   "Service installed successfully !\n"
                   "install=0\n"
                   "@reboot root \"" +
                       headless +
                       "\" -service\n"
                       " Remove service successfully !\n"
                       "remove=0\n"
                       "qelclient:  Service not found !\n"
                       "again=1\n");
}

// Where systemd runs the host, an account that is not root is told so and changes nothing,
// whether the package shipped the unit or not. In a mount namespace of its own that fakes
// systemd's folder and the package's unit.
TEST_F(CommandLineProcessTest, StartAtBootNeedsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace and to drop to another user; runs in CI";
    // The other user runs the client from the test folder.
    chmod(m_dir.Path().c_str(), 0755);
    // /run/systemd/system marks systemd as running. The unit exists for the first pair of calls
    // and is removed before the last, so both paths run as nobody. ls shows the unit was left in
    // place.
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
        "mount -t tmpfs tmpfs /usr/lib/systemd/system && "
        "touch /usr/lib/systemd/system/QELClient.service && "
        "as() { setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$@\"; }; "
        "as --install-service; echo \"install=$?\"; "
        "as --remove-service; echo \"remove=$?\"; "
        "ls /usr/lib/systemd/system; rm /usr/lib/systemd/system/QELClient.service; "
        "as --install-service; echo \"written=$?\"";
    const std::string out = InMountNamespace(script);
    EXPECT_EQ(out, "qelclient: 管理服务需要管理员权限，请以管理员身份运行本程序\n"
                   "install=1\n"
                   "qelclient: 管理服务需要管理员权限，请以管理员身份运行本程序\n"
                   "remove=1\n"
                   "QELClient.service\n"
                   "qelclient: 打开服务管理器失败，请以管理员身份运行本程序\n"
                   "written=1\n");
}

// With no answer the check gives up after one round of the login's time-outs over the
// four servers (4 x 3 s); the built-in servers are tried too, so it runs where nothing
// but loopback exists.
TEST_F(CommandLineProcessTest, CheckUnanswered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a loopback-only network namespace; runs in CI";
    // The work runs in a forked child, so unshare(CLONE_NEWNET) leaves this process's network
    // alone. Each failed step exits with its own code, 10 to 15.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A namespace with only loopback up, so the built-in servers cannot be reached either.
        if (unshare(CLONE_NEWNET) != 0 || !test::LoopbackUp())
            _exit(10);
        PeerThread peer;
        if (!peer.Ok())
            _exit(11);
        peer->SetLoginMode(ProtocolPeer::LoginMode::Silent);
        WriteSettings(*peer);
        const auto start = std::chrono::steady_clock::now();
        // The 20-second limit only stops a hung run. Anything over 14 s, two seconds past the 12 s
        // of time-outs, fails below.
        const Outcome outcome = Tool({"--check"}, "", 20s);
        const auto took = std::chrono::steady_clock::now() - start;
        if (outcome.code != 1)
            _exit(12);
        if (outcome.err != "qelclient: no answer from any server\n")
            _exit(13);
        if (took > 14s)
            _exit(14);
        // The silent peer must still have received a login, so the configured server was tried.
        if (peer->Of(CMD_LOGIN).empty())
            _exit(15);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 namespace, 11 peer, 12 exit code, 13 message, "
                                         "14 too slow, 15 no login sent";
}

} // namespace
