#include "server/DnsUpdaterThread.h"

#include "server/DnsUpdater.h"
#include "tests/core/server/KnotServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test::KnotServer;

DnsUpdater::Config UpdaterConfig(int port, std::uint32_t batchMs)
{
    DnsUpdater::Config c;
    c.server = "127.0.0.1";
    c.port = port;
    c.zone = test::kKnotZone;
    c.keyName = test::kKnotKeyName;
    c.keySecret = test::kKnotSecret;
    c.batchMs = batchMs;
    return c;
}

// qeld's own arrangement: the server's thread hands changes over while the updater's
// thread sends them and the server's side looks at how far it got.
TEST(DnsUpdaterThreadTest, ChangesFromAnotherThreadReachThePrimary)
{
    KnotServer knot;
    std::string why;
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    DnsUpdater updater(UpdaterConfig(knot.Port(), 20));
    {
        DnsUpdaterThread thread(updater);
        for (int i = 1; i <= 20; ++i) {
            updater.SetAddress("host.dyn.example.test", "192.0.2." + std::to_string(i));
            std::this_thread::sleep_for(5ms);
        }
        for (int i = 0; i < 500 && (updater.UpdatesSent() == 0 || updater.Pending()); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(updater.Pending());
        EXPECT_GE(updater.UpdatesSent(), 1);
        EXPECT_EQ(updater.Failures(), 0);
    }
    EXPECT_EQ(knot.AddressOf("host.dyn.example.test"), "60 192.0.2.20");
}

TEST(DnsUpdaterThreadTest, WhatIsPendingIsSentWhenTheThreadEnds)
{
    KnotServer knot;
    std::string why;
    if (!knot.Start(why))
        GTEST_SKIP() << why;
    // A batch window far longer than the test: only the way out sends it.
    DnsUpdater updater(UpdaterConfig(knot.Port(), 600000));
    {
        DnsUpdaterThread thread(updater);
        updater.SetAddress("late.dyn.example.test", "192.0.2.9");
    }
    EXPECT_FALSE(updater.Pending());
    EXPECT_EQ(updater.UpdatesSent(), 1);
    EXPECT_EQ(knot.AddressOf("late.dyn.example.test"), "60 192.0.2.9");
}

} // namespace
