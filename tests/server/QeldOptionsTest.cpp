#include "server/QeldOptions.h"

#include "ddns/DdnsCodec.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
    ASSERT_EQ(o.Parse({"--main-port", "7100", "--config", config, "--zone", "example.org"}),
              QeldOptions::Outcome::Run)
        << o.error;
    EXPECT_EQ(o.stateDir, "/from/file");
    EXPECT_EQ(o.server.listen, "127.0.0.1");
    EXPECT_EQ(o.server.mainPort, 7100) << "the command line wins, wherever --config stands";
    EXPECT_EQ(o.server.secondPort, 9993);
    EXPECT_EQ(o.server.reportSpanMs, 5000);
    EXPECT_EQ(o.server.reloginHours, 12);
    EXPECT_EQ(o.server.server1, "ddns1.example.net");
    EXPECT_EQ(o.server.endedDomains, QeldServer::EndedDomains::Withdraw);
    EXPECT_EQ(o.dnsAddress, "127.0.0.1");
    EXPECT_EQ(o.dnsPort, 5353);
    EXPECT_EQ(o.zones, Args{"example.org"});
}

TEST(QeldOptions, BadUsageSaysWhy)
{
    test::TempDir dir;
    const std::string broken = dir.File("broken.toml");
    test::WriteFile(broken, "main_port = \"x\n");
    const std::string wrongType = dir.File("type.toml");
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
    EXPECT_EQ(help.Parse({"--state-dir", "s", "--help"}), QeldOptions::Outcome::Help);
}

struct ProgramRun
{
    int code = -1;
    std::string err;
};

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
    ASSERT_EQ(posix_spawn(&pid, QELD_EXE, nullptr, nullptr, const_cast<char**>(argv), environ), 0);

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
    auto message = DdnsCodec().ParseServerMessage(answer.data(), answer.size());
    auto* reply = dynamic_cast<LoginReply*>(message.get());
    EXPECT_TRUE(reply && !reply->accepted && reply->errorCode == QeldServer::kRefusedCode);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
