/*
 * Runs a control server on an abstract Unix socket and checks that ControlRequests answers its
 * commands while the engine changes state on its own thread. A client thread keeps asking for the
 * status while the main thread logs in and out five times, so answers are built during those state
 * changes. Each answer holding a state key counts. Once at least three have come, the asker is
 * stopped and a single login command is sent. That command must be answered with ok and must call
 * the login callback exactly once.
 */
#include "app/ControlRequests.h"

#include "platform/ControlClient.h"
#include "platform/ControlServer.h"
#include "tests/support/SessionFixture.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A listening socket under an abstract name of this process's own.
int Listen(const std::string& name)
{
    // The value-initialised address leaves sun_path[0] zero, which puts the name in the abstract
    // namespace; the name's bytes are copied right after that zero byte.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // An abstract name has no terminator, so the length counts the family field, the leading zero
    // byte and the name's bytes only; with the 26-character prefix used below and a five-digit
    // pid, 32 bytes follow the path's offset.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // A failure of socket, bind or listen returns -1, and a descriptor opened before a later step
    // failed is closed first.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The status is asked on the control server's thread while the engine's thread logs in
// and out: the answer comes from the engine's published snapshot and the locked settings.
TEST(ControlRequestsTest, StatusWhileTheEngineLogsInAndOut)
{
    test::SessionFixture session;
    ASSERT_TRUE(session.Start());
    std::atomic<int> logins{0};
    // Only the login callback does anything, so the counter shows how many login commands reached
    // the callbacks.
    ControlRequests requests(session.engine, session.settings,
                             {.login = [&] { ++logins; }, .logout = {}, .reloadAccount = {}});
    // The process id keeps runs of this test in separate processes from binding the same abstract
    // name at once.
    const std::string name = "qel-control-requests-test-" + std::to_string(getpid());
    const int listenFd = Listen(name);
    ASSERT_GE(listenFd, 0);
    {
        ControlServer server;
        // Every command the server receives is passed to requests.Handle, and the returned string
        // is the answer sent back.
        ASSERT_TRUE(server.Start(listenFd, [&requests](const std::string& command) {
            return requests.Handle(command);
        }));

        std::atomic<bool> done{false};
        std::atomic<int> answers{0};
        // Keeps asking until done is set and counts only answers that hold a state key, so failed
        // or empty answers are not counted.
        std::thread asker([&] {
            while (!done) {
                std::string answer;
                if (ControlClient::Ask(name, "status", answer) == ControlClient::Result::Answered &&
                    answer.find("\"state\"") != std::string::npos)
                    ++answers;
            }
        });
        LoginRequest request;
        request.userName = "alice.ddns";
        request.password = "s3cret!";
        request.domains = {{"alpha.example.net", ""}};
        // Five login and logout cycles change the engine's state while the asker's status
        // questions are being answered.
        for (int i = 0; i < 5; ++i) {
            session.engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                       session.peer.MainPort(), session.peer.AssPort()});
            session.engine.Flush();
            session.engine.Flush();
            session.engine.Logout();
        }
        // Waits at most 1000 rounds of 5 ms, about five seconds, for three counted answers before
        // stopping the asker.
        for (int i = 0; i < 1000 && answers < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done = true;
        asker.join();
        EXPECT_GE(answers, 3);

        std::string answer;
        // Sent after the asker has joined, so this is the only login command of the test.
        ASSERT_EQ(ControlClient::Ask(name, "login", answer), ControlClient::Result::Answered);
        EXPECT_EQ(answer, "{\"ok\":true}");
        // The asker only ever sent status, so this login command is the callback's single call.
        EXPECT_EQ(logins, 1);
    }
    // The block above has already ended the server's lifetime, so the listening descriptor is
    // closed only after the server is gone.
    close(listenFd);
}

} // namespace
