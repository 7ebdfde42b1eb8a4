// Both loops of the client's main thread: posts, timers, watched descriptors, signals.
#include "app/CoreExecutor.h"
#include "app/UnixSignalWatcher.h"
#include "tests/app/ExecutorKinds.h"
#include "tests/support/ManualClock.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

// Each test runs once per executor kind, on a fresh executor built over its own ManualClock, so
// the same bodies check CoreExecutor and, when built, QtExecutor.
class ExecutorTest : public ::testing::TestWithParam<test::ExecutorKind>
{
protected:
    void SetUp() override { m_executor = GetParam().make(m_clock); }

    // On a settable clock, moves it by stepMs in every pass of the loop until Quit, so
    // timers come due as the loop turns; Qt's timers run on the wall clock by themselves.
    void MoveClockWhileRunning(std::uint32_t stepMs)
    {
        if (!GetParam().settableClock)
            return;
        // The step posts itself again, so the clock advances once per pass of the loop. It lives
        // in a member so that each pass can post a copy of it.
        m_clockStep = [this, stepMs] {
            m_clock.Advance(stepMs);
            m_executor->Post(m_clockStep);
        };
        m_executor->Post(m_clockStep);
    }

    ManualClock m_clock;
    std::unique_ptr<Executor> m_executor;
    std::function<void()> m_clockStep;
};

TEST_P(ExecutorTest, PostsFromOtherThreadsRunOnTheLoopThreadInOrder)
{
    constexpr int kPerThread = 300;
    // The thread that calls Run below is the loop thread, so every posted task must see this id.
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> seen[2];
    int total = 0;
    bool allOnLoop = true;
    std::vector<std::thread> posters;
    // The posters start once the loop runs.
    m_executor->Post([&] {
        for (int p = 0; p < 2; ++p) {
            // The two poster threads are created and appended to the vector on the loop thread.
            // They are joined only after Run returns.
            posters.emplace_back([&, p] {
                for (int i = 0; i < kPerThread; ++i) {
                    m_executor->Post([&, p, i] {
                        allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
                        seen[p].push_back(i);
                        // Quit comes from the last of the 600 tasks, 300 from each thread. The
                        // code 7 shows that Run returns whatever was passed to Quit.
                        if (++total == 2 * kPerThread)
                            m_executor->Quit(7);
                    });
                }
            });
        }
    });
    EXPECT_EQ(m_executor->Run(), 7);
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_TRUE(allOnLoop);
    // Order is checked per thread only. Posts from one thread keep their order, but the two
    // threads may interleave.
    for (const auto& order : seen) {
        ASSERT_EQ(order.size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
}

TEST_P(ExecutorTest, QuitBeforeRunEndsTheNextRun)
{
    bool ran = false;
    m_executor->Post([&ran] { ran = true; });
    m_executor->Quit(5);
    EXPECT_EQ(m_executor->Run(), 5);
    // A later run is an ordinary one again.
    m_executor->Post([this] { m_executor->Quit(6); });
    EXPECT_EQ(m_executor->Run(), 6);
    // ran is checked only after both runs, so it holds whichever run carried the task out.
    EXPECT_TRUE(ran);
}

TEST_P(ExecutorTest, SingleShotFiresOnceAndRepeatingUntilRemoved)
{
    int single = 0;
    int repeating = 0;
    m_executor->AddTimer(10, Executor::TimerMode::SingleShot, [&single] { ++single; });
    int repeatingId = 0;
    // repeatingId is set before the loop turns, so the callback reads the real id through its
    // reference.
    repeatingId = m_executor->AddTimer(10, Executor::TimerMode::Repeating, [&] {
        if (++repeating == 3) {
            m_executor->RemoveTimer(repeatingId);
            // Long enough for three more firings, had the removal not held.
            m_executor->AddTimer(40, Executor::TimerMode::SingleShot,
                                 [this] { m_executor->Quit(0); });
        }
    });
    // A timer removed before Run starts must never fire.
    const int removed = m_executor->AddTimer(10, Executor::TimerMode::Repeating,
                                             [] { ADD_FAILURE() << "a removed timer fired"; });
    EXPECT_NE(removed, 0);
    m_executor->RemoveTimer(removed);
    // With 5 ms steps, the single-shot timer fires at 10 ms and the repeating one at 10, 20 and 30
    // ms. It is then removed, and the 40 ms quit timer ends the run at 70 ms.
    MoveClockWhileRunning(5);
    EXPECT_EQ(m_executor->Run(), 0);
    EXPECT_EQ(single, 1);
    EXPECT_EQ(repeating, 3);
    m_executor->RemoveTimer(repeatingId); // gone already: harmless
}

TEST_P(ExecutorTest, WatchedDescriptorIsReadOnTheLoopThread)
{
    int fds[2];
    // The read end is non-blocking, so a wake with nothing left to read returns -1 instead of
    // stalling the loop; the n > 0 check skips that case.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::thread::id loopThread = std::this_thread::get_id();
    std::string received;
    int watch = 0;
    watch = m_executor->WatchFd(fds[0], [&] {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        // The two bytes may arrive in one read or in two, so the callback accumulates until both
        // are in.
        if (received == "ab") {
            m_executor->UnwatchFd(watch);
            m_executor->Quit(0);
        }
    });
    ASSERT_NE(watch, 0);
    std::thread writer([&fds] {
        for (const char* byte : {"a", "b"})
            ASSERT_EQ(write(fds[1], byte, 1), 1);
    });
    EXPECT_EQ(m_executor->Run(), 0);
    writer.join();
    EXPECT_EQ(received, "ab");
    close(fds[0]);
    close(fds[1]);
}

TEST_P(ExecutorTest, SignalReachesTheLoopThreadAndEndsRunWithItsCode)
{
    struct Case
    {
        int number;
        int exitCode;
    };
    // Each signal maps to its own exit code, so the value Run returns shows which signal was
    // handled.
    for (const Case c : {Case{SIGTERM, 3}, Case{SIGINT, 4}}) {
        SCOPED_TRACE(strsignal(c.number));
        // The earlier disposition is saved so the test can check that the watcher restores it when
        // it is destroyed at the end of the block.
        struct sigaction before
        {
        };
        sigaction(c.number, nullptr, &before);
        const std::thread::id loopThread = std::this_thread::get_id();
        std::thread sender;
        {
            UnixSignalWatcher watcher(*m_executor, {SIGTERM, SIGINT}, [&](int number) {
                EXPECT_EQ(std::this_thread::get_id(), loopThread);
                m_executor->Quit(number == SIGTERM ? 3 : 4);
            });
            // Sent from another thread once the loop runs; the process handles it anywhere.
            m_executor->Post(
                [&sender, &c] { sender = std::thread([&c] { kill(getpid(), c.number); }); });
            EXPECT_EQ(m_executor->Run(), c.exitCode);
            // The sender thread was created inside the loop, so it can only be joined after Run
            // returns.
            sender.join();
        }
        struct sigaction after
        {
        };
        sigaction(c.number, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler) << "the earlier action is back";
    }
}

INSTANTIATE_TEST_SUITE_P(Executors, ExecutorTest, ::testing::ValuesIn(test::ExecutorKinds()),
                         [](const auto& info) { return info.param.name; });

// The settable clock: a repeating timer keeps its period to the millisecond.
TEST(CoreExecutorTest, RepeatingTimerKeepsItsPeriodOnTheClock)
{
    // 0xFFFFF000 sits 4096 ms below the 32-bit wrap. The first 4000 ms of steps stay below it, and
    // the 6000 ms stall crosses zero.
    ManualClock clock(0xFFFFF000u); // wraps past zero on the way
    CoreExecutor executor(clock);
    int fired = 0;
    executor.AddTimer(2000, Executor::TimerMode::Repeating, [&fired] { ++fired; });
    struct Step
    {
        std::uint32_t advance;
        int fired;
    };
    // Traced: the timer fires at 2000 and 4000 ms. The stall reaches 10000 ms, where three periods
    // were due, yet it fires only once. The next firing is at 12000 ms, after 1999 + 1.
    const Step steps[] = {{1999, 0},
                          {1, 1},
                          {1999, 1},
                          {1, 2},
                          // After a stall it fires once and keeps time from then on.
                          {6000, 3},
                          {1999, 3},
                          {1, 4}};
    for (const Step& step : steps) {
        clock.Advance(step.advance);
        // RunPending runs only what is due now, so each count is taken at exactly that clock time.
        test::RunPending(executor);
        EXPECT_EQ(fired, step.fired) << "after " << step.advance;
    }
}

} // namespace
