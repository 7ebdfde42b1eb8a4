/*
 * Checks EventLoop timers and task posting, with a loop thread driven by a ManualClock that starts
 * 4096 ms before the 32-bit millisecond count wraps. The fixture runs Run on its own thread for
 * each test and stops and joins it in TearDown. Timers are added and removed only inside posted
 * tasks, and OnLoop waits for its task, so counts are read after the loop has passed the new clock
 * time. Covered are firing across the wrap, interval zero, removing a later timer from an earlier
 * one's callback, posting order, and a long stall that restarts the schedule.
 */
#include "ddns/EventLoop.h"
#include "ddns/EngineTask.h"
#include "ddns/TimerHandler.h"
#include "platform/Clock.h"
#include "tests/support/ManualClock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

struct CountingTimer : TimerHandler
{
    std::function<void()> onFire;
    std::atomic<int> fired = 0;
    // fired is atomic because OnTimer runs on the loop thread while the test thread reads the
    // count.
    void OnTimer() override
    {
        ++fired;
        if (onFire)
            onFire();
    }
};

class EventLoopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_thread = std::thread([this] { m_loop.Run(); });
    }
    void TearDown() override
    {
        m_loop.Stop();
        m_thread.join();
    }
    // Runs work on the loop thread and waits for it: also a barrier behind earlier passes.
    void OnLoop(std::function<void()> work)
    {
        auto task = std::make_shared<FunctionTask>(std::move(work));
        m_loop.PostTask(task);
        task->WaitEvent();
    }
    void Advance(std::uint32_t ms)
    {
        // The empty task makes the caller wait until the loop has run at the new time, so timers
        // due by then have fired.
        m_clock.Advance(ms);
        OnLoop([] {});
    }

    // 0xFFFFF000 is 4096 ms below the 32-bit wrap, so tests cross zero after a few seconds.
    ManualClock m_clock{0xFFFFF000u};
    EventLoop m_loop{m_clock};
    std::thread m_thread;
};

TEST_F(EventLoopTest, TimersKeepTheirScheduleAcrossTheClockWrap)
{
    CountingTimer timer;
    int id = 0;
    OnLoop([&] { id = m_loop.AddTimer(1000, &timer); });
    for (int step = 0; step < 10; ++step)
        Advance(500); // 0xFFFFF000 + 5000 ms wraps past zero
    // Five periods of 1000 ms in 5000 ms, counted from AddTimer, although the clock passed zero
    // after 4096 ms.
    EXPECT_EQ(timer.fired, 5);
    Advance(999);
    EXPECT_EQ(timer.fired, 5);
    Advance(1);
    // The sixth firing is due at 6000 ms: 999 ms on it has not fired, one more ms and it has.
    EXPECT_EQ(timer.fired, 6);
    OnLoop([&] { m_loop.RemoveTimer(id); });
    Advance(5000);
    EXPECT_EQ(timer.fired, 6);
}

TEST_F(EventLoopTest, TimerOfIntervalZeroFiresEveryPass)
{
    CountingTimer timer;
    int id = 0;
    OnLoop([&] { id = m_loop.AddTimer(0, &timer); });
    OnLoop([] {});
    OnLoop([] {});
    const int seen = timer.fired;
    // A zero interval fires on every pass, and each OnLoop takes at least one pass, so two of them
    // give two firings or more.
    EXPECT_GE(seen, 2);
    OnLoop([] {});
    EXPECT_GT(timer.fired, seen);
    OnLoop([&] { m_loop.RemoveTimer(id); });
}

TEST_F(EventLoopTest, TimerRemovedDuringAPassIsNotFiredLaterInIt)
{
    CountingTimer first, second;
    int firstId = 0, secondId = 0;
    // Both timers fall due in the same pass; with first fired before second, its removal must keep
    // second from firing in that pass.
    first.onFire = [&] { m_loop.RemoveTimer(secondId); };
    OnLoop([&] {
        firstId = m_loop.AddTimer(100, &first);
        secondId = m_loop.AddTimer(100, &second);
    });
    Advance(100);
    EXPECT_EQ(first.fired, 1);
    EXPECT_EQ(second.fired, 0);
    OnLoop([&] { m_loop.RemoveTimer(firstId); });
}

TEST_F(EventLoopTest, TasksRunInPostingOrderFromOtherThreads)
{
    std::vector<int> order;
    std::vector<std::shared_ptr<FunctionTask>> tasks;
    for (int i = 0; i < 50; ++i)
        tasks.push_back(std::make_shared<FunctionTask>([&order, i] { order.push_back(i); }));
    // Posted from the test thread; order is written only on the loop thread and read after every
    // task has signalled.
    for (const auto& task : tasks)
        m_loop.PostTask(task);
    for (const auto& task : tasks)
        task->WaitEvent();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST_F(EventLoopTest, LongStallRestartsTheScheduleInsteadOfCatchingUp)
{
    CountingTimer timer;
    int id = 0;
    OnLoop([&] { id = m_loop.AddTimer(1000, &timer); });
    Advance(60000);
    // Sixty periods pass in one step, yet the timer fires once and its next time is counted from
    // that firing, so 999 ms later nothing fires and 1000 ms later it fires again.
    EXPECT_EQ(timer.fired, 1) << "one firing, not sixty";
    Advance(999);
    EXPECT_EQ(timer.fired, 1);
    Advance(1);
    EXPECT_EQ(timer.fired, 2);
    OnLoop([&] { m_loop.RemoveTimer(id); });
}

} // namespace
