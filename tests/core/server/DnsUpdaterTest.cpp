/*
 * Tests DnsUpdater against a knotd started by KnotServer, using a ManualClock so that batching and
 * retry timing advance only through explicit Tick calls. One test follows records as they are
 * added, changed and withdrawn. Another forces failures with a wrong key or a closed port and
 * checks the growing retry delays. The last checks that a long jump of the clock does not hold a
 * retry back.
 */
#include "server/DnsUpdater.h"
#include "tests/core/server/DnsTestTools.h"
#include "tests/core/server/KnotServer.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using test::FreePort;
using test::kKnotSecret;
using test::kKnotZone;
using test::KnotServer;
constexpr const char* kSecret = kKnotSecret;
constexpr const char* kZone = kKnotZone;

// Points the updater at the loopback server on the given port, with the zone and TSIG key that
// KnotServer configures; the config keeps a pointer to the clock, so the clock must outlive the
// updater.
DnsUpdater::Config UpdaterConfig(ManualClock& clock, int port)
{
    DnsUpdater::Config c;
    c.server = "127.0.0.1";
    c.port = port;
    c.zone = kZone;
    c.keyName = "qeld-key";
    c.keySecret = kSecret;
    c.clock = &clock;
    return c;
}

TEST(DnsUpdaterTest, RecordAppearsChangesAndDisappearsOnKnot)
{
    KnotServer knot;
    std::string why;
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    ManualClock clock(1000);
    DnsUpdater updater(UpdaterConfig(clock, knot.Port()));
    const long serial = knot.Serial();

    // The test later reads this name back as alice..., so the case of the name given here does not
    // reach the record.
    updater.SetAddress("Alice.dyn.example.test", "192.0.2.1");
    updater.SetAddress("bob.dyn.example.test", "192.0.2.2");
    updater.SetAddress("eve.example.com", "192.0.2.66"); // not in the zone: left out
    EXPECT_FALSE(updater.Tick());                        // still collecting
    // Nothing is sent 999 ms after the first change, and the batch goes at 1000 ms, so the window
    // counts from the clock's value at the first SetAddress.
    clock.Advance(999);
    EXPECT_FALSE(updater.Tick());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "");
    clock.Advance(1);
    EXPECT_TRUE(updater.Tick());
    EXPECT_EQ(updater.UpdatesSent(), 1);
    EXPECT_FALSE(updater.Pending());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "60 192.0.2.1");
    EXPECT_EQ(knot.AddressOf("bob.dyn.example.test"), "60 192.0.2.2");
    EXPECT_EQ(knot.Serial(), serial + 1); // both names in one message

    // Only changes are sent.
    updater.SetAddress("alice.dyn.example.test", "192.0.2.1");
    EXPECT_FALSE(updater.Pending());
    // Even 5000 ms later Tick sends nothing, because the address set again equals the one already
    // sent.
    clock.Advance(5000);
    EXPECT_FALSE(updater.Tick());
    EXPECT_EQ(updater.UpdatesSent(), 1);

    updater.SetAddress("alice.dyn.example.test", "198.51.100.9");
    clock.Advance(1000);
    EXPECT_TRUE(updater.Tick());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "60 198.51.100.9");

    updater.Withdraw("alice.dyn.example.test");
    clock.Advance(1000);
    EXPECT_TRUE(updater.Tick());
    EXPECT_EQ(knot.AddressOf("alice.dyn.example.test"), "");
    EXPECT_EQ(knot.AddressOf("bob.dyn.example.test"), "60 192.0.2.2");
    EXPECT_EQ(updater.UpdatesSent(), 3);
}

TEST(DnsUpdaterTest, FailedUpdatesAreRetriedWithGrowingBackoff)
{
    KnotServer knot;
    std::string why;
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    struct Case
    {
        const char* what;
        bool wrongKey;
        bool closedPort;
    };
    const Case cases[] = {{"a key the server does not know", true, false},
                          {"no server on the port", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock(1000);
        // FreePort's socket is closed before it returns, so nothing listens on that port and every
        // send to it fails.
        DnsUpdater::Config config = UpdaterConfig(clock, c.closedPort ? FreePort() : knot.Port());
        if (c.wrongKey)
            config.keySecret = "d3Pcpqxox7Q6QDNriUQ9jN38h86wKgm5MQHvyP7nOaN=";
        config.firstRetryMs = 1000;
        config.maxRetryMs = 4000;
        DnsUpdater updater(config);
        updater.SetAddress("carol.dyn.example.test", "192.0.2.3");
        clock.Advance(1000);
        // The first attempt is made when the batch window ends; it fails at once and counts one
        // failure.
        EXPECT_FALSE(updater.Tick());
        EXPECT_EQ(updater.Failures(), 1);
        // Waits 1, 2, 4, then 4 s between attempts.
        for (std::uint32_t wait : {1000u, 2000u, 4000u, 4000u}) {
            // One millisecond before each wait ends, the failure count must hold, and at the
            // wait's end it rises by one. The delay doubles from firstRetryMs and stops at
            // maxRetryMs, giving 1000, 2000, 4000 and then 4000.
            clock.Advance(wait - 1);
            EXPECT_FALSE(updater.Tick());
            const int failures = updater.Failures();
            clock.Advance(1);
            EXPECT_FALSE(updater.Tick());
            EXPECT_EQ(updater.Failures(), failures + 1) << "after " << wait;
        }
        EXPECT_TRUE(updater.Pending());
        EXPECT_EQ(updater.UpdatesSent(), 0);
    }
    EXPECT_EQ(knot.AddressOf("carol.dyn.example.test"), "");
}

// The host of qeld slept for weeks with a retry waiting: on waking the retry is due, not
// held back as if its time lay weeks ahead. No server is needed: the port is closed.
TEST(DnsUpdaterTest, RetryWaitingThroughWeeksOfSuspendIsDueOnWaking)
{
    // These are one hour and thirty days in milliseconds; 30 × 86400000 is 2592000000, which is
    // still below the uint32_t maximum of 4294967295.
    for (const std::uint32_t asleep : {3600000u, 30u * 86400000u}) {
        SCOPED_TRACE(asleep);
        ManualClock clock(1000);
        DnsUpdater::Config config = UpdaterConfig(clock, FreePort());
        config.firstRetryMs = 4000;
        DnsUpdater updater(config);
        updater.SetAddress("dave.dyn.example.test", "192.0.2.4");
        clock.Advance(1000);
        EXPECT_FALSE(updater.Tick());
        ASSERT_EQ(updater.Failures(), 1);
        // The first failure came 1000 ms after the start with a 4000 ms wait, so 3999 ms later the
        // retry is one millisecond short of due.
        clock.Advance(3999);
        EXPECT_FALSE(updater.Tick());
        EXPECT_EQ(updater.Failures(), 1) << "the back-off holds before the suspend";
        clock.Advance(asleep);
        EXPECT_FALSE(updater.Tick());
        EXPECT_EQ(updater.Failures(), 2) << "tried again on waking";
        EXPECT_TRUE(updater.Pending());
    }
}

} // namespace
