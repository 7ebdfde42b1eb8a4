// The system clock against a machine that slept: a time namespace whose boot clock runs an
// hour ahead of its monotonic clock is what a process sees after an hour of suspend.
#include "platform/Clock.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kUnsupported = 77;
constexpr std::int64_t kSleptMs = 3600000;

std::int64_t ReadMs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Readings
{
    std::int64_t monotonicMs;
    std::int64_t bootMs;
    std::uint32_t systemMs;
};

// In a child: a new time namespace with the boot clock moved on by an hour, and in a
// grandchild inside it, the three readings. Only plain system calls after the fork.
int ReadInSleptNamespace(int out)
{
    if (unshare(CLONE_NEWTIME) != 0)
        return kUnsupported;
    const int offsets = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (offsets < 0)
        return kUnsupported;
    const char line[] = "boottime 3600 0\n";
    const bool set = write(offsets, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1);
    close(offsets);
    if (!set)
        return kUnsupported;
    const pid_t inside = fork();
    if (inside < 0)
        return 1;
    if (inside == 0) {
        Readings r{};
        r.monotonicMs = ReadMs(CLOCK_MONOTONIC);
        r.systemMs = Clock::System().NowMs();
        r.bootMs = ReadMs(CLOCK_BOOTTIME);
        _exit(write(out, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    int status = 0;
    while (waitpid(inside, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(SystemClock, CountsTheTimeTheMachineSlept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a time namespace, which stands in for a suspend";
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(ReadInSleptNamespace(pipeFds[1]));
    close(pipeFds[1]);
    Readings r{};
    const ssize_t got = read(pipeFds[0], &r, sizeof r);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kUnsupported)
        GTEST_SKIP() << "this kernel or container offers no time namespace";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof r));

    ASSERT_GE(r.bootMs - r.monotonicMs, kSleptMs) << "the namespace has slept an hour";
    // Read between the two: the system clock is the boot clock, give or take the reads.
    const auto sinceSystem = static_cast<std::uint32_t>(r.bootMs) - r.systemMs;
    EXPECT_LE(sinceSystem, 50u) << "the system clock must count the hour the machine slept";
    const auto fromMonotonic = r.systemMs - static_cast<std::uint32_t>(r.monotonicMs);
    EXPECT_GE(fromMonotonic, kSleptMs);
}

} // namespace
