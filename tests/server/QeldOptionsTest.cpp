/*
 * Tests qeld's option parsing and the built qeld program as a process. The QeldOptions tests give
 * Parse argument lists and TOML files written into temporary folders, then check the values it
 * resolves or the text of its error. The QeldProgram tests start the executable on ports taken
 * from FreePort and talk to it over loopback UDP, a unix notify socket, or a knot primary that
 * test::KnotServer starts. AddAlice must fill the state folder before qeld is spawned, and
 * QeldChild's destructor stops any child a failed assertion leaves behind. Environment variables
 * set for a parse are unset before the first assertion, so a failing test cannot leak them into
 * later ones.
 */
#include "server/QeldOptions.h"

#include "ddns/DdnsCodec.h"
#include "server/DnsUpdater.h"
#include "server/SqliteStore.h"
#include "tests/core/server/DnsTestTools.h"
#include "tests/core/server/KnotServer.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

TEST(QeldOptions, CommandLineAndConfigFile)
{
    test::TempDir dir;
    const std::string config = dir.File("qeld.toml");
    test::WriteFile(config, "state_dir = \"/from/file\"\n"
                            "listen = \"127.0.0.1\"\n"
                            "main_port = 7000\n"
                            "span_ms = 5000\n"
                            "relogin_hours = 12\n"
                            "server1 = \"ddns1.example.net\"\n"
                            "ended_domains = \"withdraw\"\n"
                            "dns = \"127.0.0.1:5353\"\n"
                            "zones = [\"example.net\"]\n");
    QeldOptions o;
    // --main-port 7100 comes before --config, yet it still beats the file's 7000, so precedence
    // goes by source, not by position.
    ASSERT_EQ(o.Parse({"--main-port", "7100", "--config", config, "--zone", "example.org"}),
              QeldOptions::Outcome::Run)
        << o.error;
    EXPECT_EQ(o.stateDir, "/from/file");
    EXPECT_EQ(o.server.listen, "127.0.0.1");
    EXPECT_EQ(o.server.mainPort, 7100) << "the command line wins, wherever --config stands";
    // No input sets second_port, so this is the built-in default.
    EXPECT_EQ(o.server.secondPort, 9993);
    EXPECT_EQ(o.server.reportSpanMs, 5000);
    EXPECT_EQ(o.server.reloginHours, 12);
    EXPECT_EQ(o.server.server1, "ddns1.example.net");
    EXPECT_EQ(o.server.endedDomains, QeldServer::EndedDomains::Withdraw);
    EXPECT_EQ(o.dnsAddress, "127.0.0.1");
    EXPECT_EQ(o.dnsPort, 5353);
    // The file's zones list is replaced by the single --zone, not merged with it.
    EXPECT_EQ(o.zones, Args{"example.org"});
}

// Each case must give Outcome::Bad with an error that contains the listed text. An empty list
// fails on the missing state folder, 70000 is above the port range, and equal main and second
// ports are refused.
TEST(QeldOptions, BadUsageSaysWhy)
{
    test::TempDir dir;
    const std::string broken = dir.File("broken.toml");
    // The unclosed string makes the file unparseable, and the error must name the file's path.
    test::WriteFile(broken, "main_port = \"x\n");
    const std::string wrongType = dir.File("type.toml");
    // A quoted number is still a string, so main_port is a type error that names the key.
    test::WriteFile(wrongType, "state_dir = \"s\"\nmain_port = \"9994\"\n");
    const struct
    {
        Args args;
        std::string says;
    } cases[] = {
        {{}, "--state-dir"},
        {{"--state-dir"}, "wants a value"},
        {{"--state-dir", "s", "--main-port", "70000"}, "--main-port"},
        {{"--state-dir", "s", "--span-ms", "10"}, "--span-ms"},
        {{"--state-dir", "s", "--main-port", "9000", "--second-port", "9000"}, "differ"},
        {{"--state-dir", "s", "--dns", "127.0.0.1"}, "ADDR:PORT"},
        {{"--state-dir", "s", "--dns", "127.0.0.1:53"}, "--zone"},
        {{"--state-dir", "s", "--bogus", "1"}, "unknown option"},
        {{"--state-dir", "s", "stray"}, "unexpected"},
        {{"--config", broken}, broken},
        {{"--config", wrongType}, "main_port"},
        {{"--config", dir.File("missing.toml")}, "missing.toml"},
    };
    for (const auto& c : cases) {
        QeldOptions o;
        EXPECT_EQ(o.Parse(c.args), QeldOptions::Outcome::Bad) << c.says;
        EXPECT_NE(o.error.find(c.says), std::string::npos) << o.error;
    }
    QeldOptions help;
    // --help after otherwise valid options still gives Help, not Run.
    EXPECT_EQ(help.Parse({"--state-dir", "s", "--help"}), QeldOptions::Outcome::Help);
}

// Base64 text used as the TSIG secret in every key below. The tests compare it verbatim with
// keySecret, so the parser keeps the text as it was given.
constexpr const char* kSecret = "cWNjCM85TFM3PTsnsE32wXywaFdbsFdtPIS8iOBkXYM=";

// Key files must not be readable by others (the 0644 case expects "chmod 600"), so the mode
// defaults to owner-only. The chmod result is not checked.
std::string PrivateFile(const test::TempDir& dir, const std::string& name, const std::string& text,
                        mode_t mode = 0600)
{
    const std::string path = dir.File(name);
    test::WriteFile(path, text);
    chmod(path.c_str(), mode);
    return path;
}

TEST(QeldOptions, UpdateTableAndItsFlags)
{
    test::TempDir dir;
    const std::string inline_ = dir.File("inline.toml");
    test::WriteFile(inline_, std::string("state_dir = \"s\"\n"
                                         "[update]\n"
                                         "server = \"::1\"\n"
                                         "port = 5300\n"
                                         "zone = \"Dyn.Example.NET.\"\n"
                                         "key_name = \"qeld-key\"\n"
                                         "key_algorithm = \"hmac-sha512\"\n"
                                         "key_secret = \"") +
                                 kSecret + "\"\nttl = 30\n");
    QeldOptions o;
    ASSERT_EQ(o.Parse({"--config", inline_}), QeldOptions::Outcome::Run) << o.error;
    EXPECT_TRUE(o.Updating());
    EXPECT_EQ(o.update.server, "::1");
    EXPECT_EQ(o.update.port, 5300);
    // The zone is lowercased and loses its trailing dot: "Dyn.Example.NET." becomes
    // "dyn.example.net".
    EXPECT_EQ(o.update.zone, "dyn.example.net");
    EXPECT_EQ(o.update.keyName, "qeld-key");
    EXPECT_EQ(o.update.keyAlgorithm, "hmac-sha512");
    EXPECT_EQ(o.update.keySecret, kSecret);
    EXPECT_EQ(o.update.ttl, 30u);

    // A relative key_file lies beside the config file; its one line is the kdig -y form.
    PrivateFile(dir, "update.key",
                std::string("# the primary's key\nhmac-sha256:qeld-key:") + kSecret + "\n");
    const std::string withFile = dir.File("file.toml");
    test::WriteFile(withFile, "state_dir = \"s\"\n[update]\nzone = \"dyn.example.net\"\n"
                              "key_file = \"update.key\"\n");
    QeldOptions f;
    ASSERT_EQ(f.Parse({"--config", withFile}), QeldOptions::Outcome::Run) << f.error;
    EXPECT_EQ(f.update.server, "127.0.0.1");
    EXPECT_EQ(f.update.port, 53);
    EXPECT_EQ(f.update.keyName, "qeld-key");
    EXPECT_EQ(f.update.keyAlgorithm, "hmac-sha256");
    EXPECT_EQ(f.update.keySecret, kSecret);
    // updateKeyFile holds the resolved path, not the "update.key" written in the config.
    EXPECT_EQ(f.updateKeyFile, dir.File("update.key"));

    // Under systemd, a relative key file is a credential; the command line wins over the file.
    test::TempDir credentials;
    // Two-field form name:secret with no algorithm, at mode 0400, which the parser also accepts.
    PrivateFile(credentials, "update.key", std::string("other-key:") + kSecret, 0400);
    setenv("CREDENTIALS_DIRECTORY", credentials.Path().c_str(), 1);
    QeldOptions c;
    const auto outcome =
        c.Parse({"--config", withFile, "--update", "[::1]:5353", "--update-ttl", "120"});
    // Unset before the assertion, so a failed ASSERT cannot leave the variable set for other
    // tests.
    unsetenv("CREDENTIALS_DIRECTORY");
    ASSERT_EQ(outcome, QeldOptions::Outcome::Run) << c.error;
    // The same relative key_file now resolves inside CREDENTIALS_DIRECTORY rather than beside the
    // config.
    EXPECT_EQ(c.updateKeyFile, credentials.File("update.key"));
    EXPECT_EQ(c.update.keyName, "other-key");
    // The bracketed IPv6 form "[::1]:5353" splits into address and port, and it overrides the
    // table's defaults.
    EXPECT_EQ(c.update.server, "::1");
    EXPECT_EQ(c.update.port, 5353);
    EXPECT_EQ(c.update.ttl, 120u);

    QeldOptions cli;
    ASSERT_EQ(cli.Parse({"--state-dir", "s", "--update", "127.0.0.1:53", "--update-zone",
                         "dyn.example.net", "--update-key-file", dir.File("update.key")}),
              QeldOptions::Outcome::Run)
        << cli.error;
    // All update settings can come from the command line alone, with an absolute key file path.
    EXPECT_EQ(cli.update.keySecret, kSecret);

    QeldOptions none;
    ASSERT_EQ(none.Parse({"--state-dir", "s"}), QeldOptions::Outcome::Run);
    // Without any update settings, Updating() is false.
    EXPECT_FALSE(none.Updating());
}

TEST(QeldOptions, BadUpdateSettingsSayWhy)
{
    test::TempDir dir;
    const std::string key = PrivateFile(dir, "good.key", std::string("qeld-key:") + kSecret);
    const std::string open = PrivateFile(dir, "open.key", std::string("qeld-key:") + kSecret, 0644);
    // Two key lines are refused with "one line", even when each line is valid alone.
    const std::string twoLines =
        PrivateFile(dir, "two.key", std::string("a:") + kSecret + "\nb:" + kSecret + "\n");
    // A bare secret with no "name:" prefix is also refused with "one line".
    const std::string noName = PrivateFile(dir, "noname.key", kSecret);
    // Writes a config with state_dir and an [update] header, followed by the given table lines,
    // and returns its path.
    const auto config = [&](const std::string& name, const std::string& table) {
        const std::string path = dir.File(name);
        test::WriteFile(path, "state_dir = \"s\"\n[update]\n" + table);
        return path;
    };
    const std::string zoneLine = "zone = \"dyn.example.net\"\n";
    const std::string notTable = dir.File("nottable.toml");
    // update given as a string rather than a table.
    test::WriteFile(notTable, "state_dir = \"s\"\nupdate = \"127.0.0.1\"\n");
    // A host name is refused where an IP is wanted. --update without a zone fails, and so does a
    // negative TTL. A key path that is missing, a directory, or too widely readable each gets its
    // own message. In the table, port 0 and a quoted port both name update.port, and a TTL of
    // 100000 is out of range. An unknown key leaves no secret. key_name without a secret needs
    // "both". An unsupported algorithm is named. key_secret with key_file is "not both". A name
    // with a space is refused.
    const struct
    {
        Args args;
        std::string says;
    } cases[] = {
        {{"--state-dir", "s", "--update", "127.0.0.1"}, "ADDR:PORT"},
        {{"--state-dir", "s", "--update", "ns1.example.net:53"}, "IP"},
        {{"--state-dir", "s", "--update", "127.0.0.1:53"}, "zone"},
        {{"--state-dir", "s", "--update-zone", "bad..zone"}, "not a domain name"},
        {{"--state-dir", "s", "--update-zone", "z.net", "--update-ttl", "-1"}, "--update-ttl"},
        {{"--state-dir", "s", "--update-zone", "z.net", "--update-key-file", open}, "chmod 600"},
        {{"--state-dir", "s", "--update-zone", "z.net", "--update-key-file", dir.File("none")},
         "cannot be read"},
        {{"--state-dir", "s", "--update-zone", "z.net", "--update-key-file", dir.Path()},
         "not a file"},
        {{"--state-dir", "s", "--update-zone", "z.net", "--update-key-file", twoLines}, "one line"},
        {{"--state-dir", "s", "--update-zone", "z.net", "--update-key-file", noName}, "one line"},
        {{"--config", notTable}, "must be a table"},
        {{"--config", config("nozone.toml", "server = \"127.0.0.1\"\n")}, "zone"},
        {{"--config", config("server.toml", zoneLine + "server = \"localhost\"\n")}, "IP address"},
        {{"--config", config("port.toml", zoneLine + "port = 0\n")}, "update.port"},
        {{"--config", config("porttype.toml", zoneLine + "port = \"53\"\n")}, "update.port"},
        {{"--config", config("ttl.toml", zoneLine + "ttl = 100000\n")}, "update.ttl"},
        {{"--config", config("unknown.toml", zoneLine + "secret = \"x\"\n")}, "no key secret"},
        {{"--config", config("half.toml", zoneLine + "key_name = \"k\"\n")}, "both"},
        {{"--config", config("b64.toml", zoneLine + "key_name = \"k\"\nkey_secret = \"!!\"\n")},
         "Base64"},
        {{"--config", config("alg.toml", zoneLine +
                                             "key_name = \"k\"\nkey_algorithm = "
                                             "\"hmac-md4\"\nkey_secret = \"" +
                                             kSecret + "\"\n")},
         "hmac-md4"},
        {{"--config", config("twice.toml", zoneLine + "key_name = \"k\"\nkey_secret = \"" +
                                               kSecret + "\"\nkey_file = \"" + key + "\"\n")},
         "not both"},
        {{"--config", config("keyname.toml", zoneLine + "key_name = \"bad name\"\nkey_secret = \"" +
                                                 kSecret + "\"\n")},
         "key name"},
    };
    for (const auto& c : cases) {
        QeldOptions o;
        EXPECT_EQ(o.Parse(c.args), QeldOptions::Outcome::Bad) << c.says;
        EXPECT_NE(o.error.find(c.says), std::string::npos) << o.error;
    }
}

// The example config shipped with the unit reads as it stands, and with its [update]
// table's lines taken in (the key in the file itself, not from key_file).
TEST(QeldOptions, ExampleConfigReads)
{
    // QELD_EXAMPLE_CONFIG is the path of the example file. As shipped, its [update] table stays
    // commented out.
    QeldOptions o;
    ASSERT_EQ(o.Parse({"--config", QELD_EXAMPLE_CONFIG, "--state-dir", "s"}),
              QeldOptions::Outcome::Run)
        << o.error;
    EXPECT_FALSE(o.Updating());
    EXPECT_EQ(o.server.mainPort, 9994);

    // The loop makes the commented settings live from "#[update]" onward. A line such as "#zone =
    // ..." loses its '#', while prose ("# ..."), a bare "#" and "#key_file" stay comments. This
    // way the key comes from key_secret in the file.
    std::string text = test::ReadFile(QELD_EXAMPLE_CONFIG);
    std::string uncommented;
    bool inUpdate = false;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // When the last line has no newline, find returns npos: substr takes the rest and start
        // jumps to the end, which ends the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        // Once the [update] header is seen, every later line stays in scope.
        inUpdate = inUpdate || line == "#[update]";
        if (inUpdate && line.starts_with("#") && !line.starts_with("# ") &&
            !line.starts_with("#key_file") && line != "#")
            line = line.substr(1);
        uncommented += line + "\n";
    }
    test::TempDir dir;
    test::WriteFile(dir.File("qeld.toml"), uncommented);
    QeldOptions u;
    ASSERT_EQ(u.Parse({"--config", dir.File("qeld.toml"), "--state-dir", "s"}),
              QeldOptions::Outcome::Bad)
        << "the example's secret is a placeholder";
    EXPECT_NE(u.error.find("Base64"), std::string::npos) << u.error;
    const size_t placeholder = uncommented.find("\"BASE64\"");
    ASSERT_NE(placeholder, std::string::npos);
    // 8 is the length of "\"BASE64\"" with its quotes, so the whole quoted placeholder is replaced
    // by the real secret.
    uncommented.replace(placeholder, 8, std::string("\"") + kSecret + "\"");
    test::WriteFile(dir.File("qeld.toml"), uncommented);
    QeldOptions w;
    ASSERT_EQ(w.Parse({"--config", dir.File("qeld.toml"), "--state-dir", "s"}),
              QeldOptions::Outcome::Run)
        << w.error;
    EXPECT_TRUE(w.Updating());
    EXPECT_EQ(w.update.zone, "dyn.example.net");
    EXPECT_EQ(w.update.server, "192.0.2.53");
}

TEST(QeldOptions, StateFolderFromSystemd)
{
    // STATE_DIRECTORY may list several paths split by colons; only the first is taken.
    setenv("STATE_DIRECTORY", "/var/lib/qeld:/var/lib/other", 1);
    QeldOptions fromSystemd;
    const auto outcome = fromSystemd.Parse({});
    QeldOptions given;
    const auto givenOutcome = given.Parse({"--state-dir", "/srv/qeld"});
    // Both parses run before the unset, and the assertions come after it, so the variable never
    // outlives the test.
    unsetenv("STATE_DIRECTORY");
    ASSERT_EQ(outcome, QeldOptions::Outcome::Run) << fromSystemd.error;
    EXPECT_EQ(fromSystemd.stateDir, "/var/lib/qeld");
    ASSERT_EQ(givenOutcome, QeldOptions::Outcome::Run);
    EXPECT_EQ(given.stateDir, "/srv/qeld") << "--state-dir wins";
}

struct ProgramRun
{
    // Stays -1 when popen fails or no status line is read.
    int code = -1;
    std::string err;
};

// Runs qeld through the shell. Stdout is dropped, stderr goes to a file, and "echo $?" prints the
// exit status as the pipe's only line. timeout kills a qeld that starts serving, and the status it
// then reports is none that a case expects.
ProgramRun RunQeld(const std::string& args)
{
    test::TempDir dir;
    // A qeld that wrongly starts serving is stopped rather than left to hang the suite.
    const std::string command = "timeout -s KILL 20 " QELD_EXE " " + args + " >/dev/null 2>" +
                                dir.File("err") + "; echo $?";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 64> status{};
    if (fgets(status.data(), status.size(), pipe))
        run.code = std::atoi(status.data());
    pclose(pipe);
    run.err = test::ReadFile(dir.File("err"));
    return run;
}

// Help exits 0, usage errors exit 2, and runtime failures exit 1. Every nonzero exit must write
// exactly one stderr line that starts with "qeld: ".
TEST(QeldProgram, ExitCodesWithOneLine)
{
    test::TempDir dir;
    test::WriteFile(dir.File("file"), "not a folder");
    const struct
    {
        std::string args;
        int code;
    } cases[] = {
        {"--help", 0},
        {"--bogus", 2},
        {"--main-port 1", 2},
        // A missing state folder is made; one that cannot be made is a failure.
        {"--state-dir " + dir.File("file") + "/state", 1},
        // An address this machine does not have cannot be bound.
        {"--state-dir " + dir.Path() + " --listen 192.0.2.1 --main-port 0 --second-port 0", 1},
    };
    for (const auto& c : cases) {
        const ProgramRun run = RunQeld(c.args);
        EXPECT_EQ(run.code, c.code) << c.args;
        if (c.code != 0) {
            EXPECT_EQ(test::CountOf(run.err, "\n"), 1) << run.err;
            EXPECT_TRUE(run.err.starts_with("qeld: ")) << run.err;
        }
    }
}

// Binds a UDP socket to loopback port 0 so the kernel picks an unused port, reads that port back,
// and closes the socket. The port is free only at that moment, and callers draw again until main
// and second differ.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    close(fd);
    return ntohs(local.sin_port);
}

TEST(QeldProgram, AnswersOnItsPortsAndStopsOnTerm)
{
    test::TempDir dir;
    const int mainPort = FreePort();
    int secondPort = FreePort();
    while (secondPort == mainPort)
        secondPort = FreePort();
    const std::string mainText = std::to_string(mainPort);
    const std::string secondText = std::to_string(secondPort);
    const std::string stateDir = dir.Path();
    const char* argv[] = {QELD_EXE,           "--state-dir", stateDir.c_str(), "--listen",
                          "127.0.0.1",        "--main-port", mainText.c_str(), "--second-port",
                          secondText.c_str(), nullptr};
    pid_t pid = 0;
    // The child inherits the test's own environment unchanged.
    ASSERT_EQ(posix_spawn(&pid, QELD_EXE, nullptr, nullptr, const_cast<char**>(argv), environ), 0);

    // "nobody" has no account, so the only right answer is a refusal with kRefusedCode.
    LoginRequest request;
    request.userName = "nobody";
    request.password = "x";
    std::string login(DdnsCodec::kLoginBufferSize, '\0');
    login.resize(DdnsCodec().BuildLoginRequest(request, login));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(mainPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // The program needs a moment to bind: ask again until it answers.
    for (int i = 0; i < 50 && answer.empty(); ++i) {
        sendto(fd, login.data(), login.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[2048];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                answer.assign(buffer, n);
        }
    }
    close(fd);
    // An empty answer parses to no message, the cast gives null, and the expectation fails.
    auto message = DdnsCodec().ParseServerMessage(answer.data(), answer.size());
    auto* reply = dynamic_cast<LoginReply*>(message.get());
    EXPECT_TRUE(reply && !reply->accepted && reply->errorCode == QeldServer::kRefusedCode);

    // SIGTERM is a normal stop, so exit status 0 is expected.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// qeld as a child with extra environment; stopped with SIGTERM (then SIGKILL) at the end.
class QeldChild
{
public:
    // extraEnv comes first, then the parent's environment minus NOTIFY_SOCKET and STATE_DIRECTORY.
    // Only the values a test passes reach qeld, not any the runner itself has. envp points into
    // env, which lives until posix_spawn returns.
    QeldChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
    {
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("NOTIFY_SOCKET=") && !entry.starts_with("STATE_DIRECTORY="))
                env.push_back(entry);
        }
        std::vector<char*> argv{const_cast<char*>(QELD_EXE)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, QELD_EXE, nullptr, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
    }
    ~QeldChild() { Stop(); }

    bool Running() const { return m_pid > 0; }

    // The exit status after SIGTERM; -1 when it had to be killed.
    int Stop()
    {
        // After the first call m_pid is -1, so later calls, including the destructor's, return the
        // stored status.
        if (m_pid <= 0)
            return m_status;
        kill(m_pid, SIGTERM);
        // Polls for exit up to 100 times with 100 ms sleeps, about 10 s. A signal death also
        // counts as -1.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return m_status;
            }
            usleep(100 * 1000); // waiting for a process to end, bounded
        }
        // After the grace period the child is killed and reaped, so no zombie or running qeld
        // outlives the test.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return m_status = -1;
    }

private:
    // Positive only while a spawned child has not yet been reaped.
    pid_t m_pid = -1;
    int m_status = -1;
};

// One login datagram to qeld's main port on loopback; the parsed reply, if one came.
std::optional<LoginReply> LoginOnce(int mainPort, const LoginRequest& request, int tries = 50,
                                    int waitMs = 100)
{
    std::string login(DdnsCodec::kLoginBufferSize, '\0');
    login.resize(DdnsCodec().BuildLoginRequest(request, login));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(mainPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // With the defaults, 50 tries at 100 ms each; callers pass 1 and 10000 to allow a single send
    // with a long wait.
    for (int i = 0; i < tries && answer.empty(); ++i) {
        sendto(fd, login.data(), login.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) > 0) {
            char buffer[2048];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                answer.assign(buffer, n);
        }
    }
    close(fd);
    auto message = DdnsCodec().ParseServerMessage(answer.data(), answer.size());
    auto* reply = dynamic_cast<LoginReply*>(message.get());
    // The reply is copied out because the parsed message owns the original.
    return reply ? std::optional<LoginReply>(*reply) : std::nullopt;
}

// What a unix datagram socket receives within timeoutMs; empty when nothing came.
std::string ReceiveWithin(int fd, int timeoutMs)
{
    // Returns at most one datagram; a timeout, an error or an empty read all give "".
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return "";
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, n) : std::string();
}

// systemd's Type=notify: READY=1 once the ports answer, STOPPING=1 on SIGTERM.
TEST(QeldProgram, NotifiesSystemdWhenReadyAndWhenStopping)
{
    test::TempDir dir;
    const std::string socketPath = dir.File("notify");
    // The test plays systemd: it binds its own unix datagram socket and passes its path as
    // NOTIFY_SOCKET.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zero-filled, so a path shorter than sun_path stays NUL-terminated after the copy.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const int mainPort = FreePort();
    int secondPort = FreePort();
    while (secondPort == mainPort)
        secondPort = FreePort();
    // The state folder comes from systemd's StateDirectory=, as in the unit.
    QeldChild qeld({"--listen", "127.0.0.1", "--main-port", std::to_string(mainPort),
                    "--second-port", std::to_string(secondPort)},
                   {"NOTIFY_SOCKET=" + socketPath, "STATE_DIRECTORY=" + dir.File("state")});
    ASSERT_TRUE(qeld.Running());
    const std::string ready = ReceiveWithin(fd, 10000);
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    EXPECT_NE(ready.find("STATUS=Listening on 127.0.0.1 ports " + std::to_string(mainPort)),
              std::string::npos)
        << ready;
    // Ready means bound: the one datagram sent after it is answered (a refusal costs an
    // Argon2id check, slow on a busy machine).
    LoginRequest request;
    request.userName = "nobody";
    request.password = "x";
    // A single send: if READY=1 came only after binding, this first datagram is answered. The 10 s
    // wait covers the password check.
    const auto reply = LoginOnce(mainPort, request, 1, 10000);
    EXPECT_TRUE(reply && reply->errorCode == QeldServer::kRefusedCode);
    // The store file is created in the folder named by STATE_DIRECTORY, since no --state-dir is
    // given.
    EXPECT_TRUE(test::FileExists(dir.File("state") + "/qeld.db"));

    EXPECT_EQ(qeld.Stop(), 0);
    // Stop() has already reaped qeld, but STOPPING=1 sent before exit still waits in this socket's
    // queue.
    const std::string stopping = ReceiveWithin(fd, 1000);
    EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
    close(fd);
}

// The account alice (password "pw-alice") with these domains, in a store made in stateDir.
void AddAlice(const std::string& stateDir, const std::vector<std::string>& domains)
{
    // Creates the store in stateDir before qeld starts. Callers wrap this in
    // ASSERT_NO_FATAL_FAILURE, because an ASSERT here only returns from this function.
    std::string error;
    auto store = SqliteStore::Open(stateDir, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AddAccount("alice", "pw-alice", error)) << error;
    for (const auto& name : domains) {
        Store::Domain domain;
        domain.name = name;
        domain.account = "alice";
        ASSERT_TRUE(store->AddDomain(domain, error)) << error;
    }
}

// The [update] table against a real knotd: a record an earlier run left is withdrawn at
// start, a login publishes the client's address, an admin's removal withdraws it; the
// embedded responder beside it answers the same.
TEST(QeldProgram, KeepsRecordsOnAPrimaryByRfc2136)
{
    test::KnotServer knot;
    std::string why;
    // Without a knotd to run, the test is skipped rather than failed.
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    const std::string alice = std::string("alice.") + test::kKnotZone;
    // Not under the knot zone, so it must never reach the primary.
    const std::string outside = "bob.example.org";

    test::TempDir dir;
    const std::string stateDir = dir.File("state");
    ASSERT_NO_FATAL_FAILURE(AddAlice(stateDir, {alice, outside}));
    {
        // What a run before this one published.
        DnsUpdater::Config config;
        config.port = knot.Port();
        config.zone = test::kKnotZone;
        config.keyName = test::kKnotKeyName;
        config.keySecret = test::kKnotSecret;
        DnsUpdater earlier(config);
        earlier.SetAddress(alice, "192.0.2.9");
        ASSERT_TRUE(earlier.Flush());
        ASSERT_EQ(knot.AddressOf(alice), "60 192.0.2.9");
    }
    PrivateFile(dir, "update.key",
                std::string("hmac-sha256:") + test::kKnotKeyName + ":" + test::kKnotSecret);
    const std::string config = dir.File("qeld.toml");
    // The config's ports are 0, but the command line gives real ports. The relative key_file
    // resolves beside this config, where PrivateFile wrote it.
    test::WriteFile(config, "state_dir = \"" + stateDir +
                                "\"\n"
                                "listen = \"127.0.0.1\"\n"
                                "main_port = 0\n"
                                "second_port = 0\n"
                                "[update]\n"
                                "server = \"127.0.0.1\"\n"
                                "port = " +
                                std::to_string(knot.Port()) +
                                "\n"
                                "zone = \"" +
                                test::kKnotZone +
                                "\"\n"
                                "key_file = \"update.key\"\n"
                                "ttl = 120\n");
    const int mainPort = FreePort();
    int secondPort = FreePort();
    while (secondPort == mainPort)
        secondPort = FreePort();
    // The embedded responder as well: both follow the same events.
    const int dnsPort = FreePort();
    QeldChild qeld({"--config", config, "--main-port", std::to_string(mainPort), "--second-port",
                    std::to_string(secondPort), "--dns", "127.0.0.1:" + std::to_string(dnsPort),
                    "--zone", test::kKnotZone, "--foreground"},
                   {});
    // Asks qeld's embedded responder, not knot, so both publishers are checked on the same events.
    const auto answered = [&] {
        const DigResult dig =
            RunDig("@127.0.0.1 -p " + std::to_string(dnsPort) + " " + alice + " A +short");
        return dig.output;
    };
    ASSERT_TRUE(qeld.Running());

    // Polls knot until the name shows what is wanted: bounded, each try by kdig's timeout.
    const auto awaitRecord = [&](const std::string& want) {
        std::string seen;
        for (int i = 0; i < 60; ++i) {
            seen = knot.AddressOf(alice);
            if (seen == want)
                break;
            usleep(100 * 1000);
        }
        return seen;
    };
    EXPECT_EQ(awaitRecord(""), "") << "the first sync withdraws what no session claims";

    LoginRequest request;
    request.userName = "alice";
    request.password = "pw-alice";
    request.domains = {{alice, ""}, {outside, ""}};
    const auto reply = LoginOnce(mainPort, request);
    ASSERT_TRUE(reply && reply->accepted);
    // TTL 120 comes from the config; the address is the login's loopback source.
    EXPECT_EQ(awaitRecord("120 127.0.0.1"), "120 127.0.0.1");
    EXPECT_EQ(knot.AddressOf(outside), "") << "outside the zone";
    EXPECT_EQ(answered(), "127.0.0.1\n");

    {
        std::string error;
        auto store = SqliteStore::Open(stateDir, error);
        ASSERT_TRUE(store) << error;
        // The domain is removed through a separate store connection while qeld runs, and qeld must
        // notice it on its own.
        ASSERT_TRUE(store->RemoveDomain(alice, error)) << error;
    }
    EXPECT_EQ(awaitRecord(""), "") << "an admin's removal withdraws it";
    EXPECT_EQ(answered(), "");
    EXPECT_EQ(qeld.Stop(), 0);
}

// A change still in its batch when qeld is told to stop is sent on the way out.
TEST(QeldProgram, SendsPendingUpdatesOnTheWayOut)
{
    test::KnotServer knot;
    std::string why;
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    const std::string alice = std::string("alice.") + test::kKnotZone;
    test::TempDir dir;
    const std::string stateDir = dir.File("state");
    ASSERT_NO_FATAL_FAILURE(AddAlice(stateDir, {alice}));
    const std::string keyFile =
        PrivateFile(dir, "update.key",
                    std::string("hmac-sha256:") + test::kKnotKeyName + ":" + test::kKnotSecret);
    const int mainPort = FreePort();
    int secondPort = FreePort();
    while (secondPort == mainPort)
        secondPort = FreePort();
    // No TTL is given, so the record gets the default 60.
    QeldChild qeld({"--state-dir", stateDir, "--listen", "127.0.0.1", "--main-port",
                    std::to_string(mainPort), "--second-port", std::to_string(secondPort),
                    "--update", "127.0.0.1:" + std::to_string(knot.Port()), "--update-zone",
                    test::kKnotZone, "--update-key-file", keyFile, "--foreground"},
                   {});
    ASSERT_TRUE(qeld.Running());
    LoginRequest request;
    request.userName = "alice";
    request.password = "pw-alice";
    request.domains = {{alice, ""}};
    const auto reply = LoginOnce(mainPort, request);
    ASSERT_TRUE(reply && reply->accepted);
    EXPECT_EQ(qeld.Stop(), 0);
    // This is checked once, without polling, right after exit, so the batch must have been sent
    // before qeld ended.
    EXPECT_EQ(knot.AddressOf(alice), "60 127.0.0.1") << "there once qeld has ended";
}

} // namespace
