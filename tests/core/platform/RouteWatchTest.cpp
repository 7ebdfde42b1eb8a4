// The kernel's reports of link, address and route changes, in a namespace of the test's own.
#include "platform/RouteWatch.h"
#include "platform/NetworkState.h"
#include "tests/support/LoopbackNamespace.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Whether the watch reports a change within the deadline of the kernel's own pace.
bool ChangeReported(RouteWatch& watch)
{
    pollfd fd{watch.Fd(), POLLIN, 0};
    return poll(&fd, 1, 2000) == 1 && watch.Drain();
}

TEST(RouteWatch, ReportsWhatChangesTheNetworkState)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace of its own; runs in CI";
    test::LoopbackNamespace net;
    ASSERT_TRUE(net.Enter());
    RouteWatch watch;
    ASSERT_TRUE(watch.Open());
    EXPECT_FALSE(watch.Drain()) << "nothing changed yet";
    EXPECT_FALSE(IsNetworkAlive()) << "loopback only";

    const struct
    {
        const char* command;
        bool alive;
    } steps[] = {
        {"ip link add qelw0 type veth peer name qelw1", false},
        {"ip addr add 192.0.2.7/24 dev qelw0", false},
        {"ip link set qelw1 up", false},
        {"ip link set qelw0 up", true},
        {"ip link set qelw0 down", false},
        {"ip link set qelw0 up", true},
        {"ip addr flush dev qelw0", false},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(std::system(step.command), 0) << step.command;
        EXPECT_TRUE(ChangeReported(watch)) << step.command;
        // A link may come up in two reports (up, then its carrier): each one re-checks.
        while (IsNetworkAlive() != step.alive && ChangeReported(watch)) {
        }
        EXPECT_EQ(IsNetworkAlive(), step.alive) << step.command;
    }
    EXPECT_FALSE(watch.Drain()) << "each change reported once";
}

} // namespace
