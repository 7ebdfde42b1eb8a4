// The service manager's notification datagram and the watchdog's period, without systemd.
#include "platform/SystemdNotify.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A datagram socket where a service manager would listen; "@name" is abstract.
class Listener
{
public:
    explicit Listener(const std::string& name)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // For a name beginning with "@" the first byte becomes NUL, which places the socket in
        // Linux's abstract namespace, where the rest of the name is matched byte for byte rather
        // than looked up as a file.
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        // The length counts only the name's own bytes and no trailing NUL, which matters for
        // abstract names since every counted byte is part of the name; the result is kept so the
        // test can assert the bind before sending.
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~Listener() { close(m_fd); }
    bool Bound() const { return m_bound; }
    std::string Next()
    {
        char buffer[512];
        // MSG_DONTWAIT makes a missing datagram show up at once as an empty string instead of
        // blocking the test; a receive error also gives an empty string.
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

TEST(SystemdNotify, StateReachesThePathOrAbstractSocket)
{
    test::TempDir dir;
    // The abstract name carries the process id so concurrent test runs do not collide on the same
    // name.
    const std::string names[] = {dir.File("notify"),
                                 "@qel-notify-test-" + std::to_string(getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Listener listener(name);
        ASSERT_TRUE(listener.Bound());
        // Send returns a positive count when the datagram went out, and the listener must see
        // exactly the same bytes.
        EXPECT_GT(SystemdNotify::Send(name.c_str(), "READY=1\nSTATUS=Running"), 0);
        EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=Running");
    }
}

TEST(SystemdNotify, NoListenerOrABadAddressIsNotSent)
{
    test::TempDir dir;
    // A null or empty address means no service manager, reported as 0, which is distinct from the
    // negative errno results below.
    EXPECT_EQ(SystemdNotify::Send(nullptr, "READY=1"), 0) << "no service manager";
    EXPECT_EQ(SystemdNotify::Send("", "READY=1"), 0);
    EXPECT_EQ(SystemdNotify::Send("run/notify", "READY=1"), -EINVAL) << "relative";
    // 201 bytes cannot fit in sun_path, so this is refused with -EINVAL rather than truncated.
    EXPECT_EQ(SystemdNotify::Send(("/" + std::string(200, 'x')).c_str(), "READY=1"), -EINVAL)
        << "longer than a socket's name";
    // An absolute path with no socket behind it fails with a negative result.
    EXPECT_LT(SystemdNotify::Send(dir.File("nobody").c_str(), "READY=1"), 0);
}

TEST(SystemdNotify, WatchdogPeriodForThisProcessOnly)
{
    const struct
    {
        const char* usec;
        const char* pid;
        std::uint64_t period;
    } cases[] = {
        {"30000000", nullptr, 30000000},
        {"30000000", "4242", 30000000},
        {"30000000", "4243", 0},
        {"30000000", "4242x", 0},
        {nullptr, nullptr, 0},
        {"", nullptr, 0},
        {"-5", nullptr, 0},
        {"5s", nullptr, 0},
        {"99999999999999999999", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
        // With this process as 4242, the period comes back only when the pid is unset or is
        // exactly "4242"; trailing text, an empty or negative value, a unit suffix, or a number
        // beyond 64 bits all yield 0.
        EXPECT_EQ(SystemdNotify::WatchdogUsec(c.usec, c.pid, 4242), c.period);
    }
}

} // namespace
