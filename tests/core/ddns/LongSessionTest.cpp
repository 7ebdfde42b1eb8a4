// The session engine over days and weeks of session time, across the clock's wrap, and
// after the machine slept or its clock stepped back, against the protocol peer on loopback.
// The clock jumps straight to each time the engine is due to act (or a few milliseconds
// after, as select wakes late), and to the millisecond before it, so a week takes a second
// and a drift of one millisecond shows.
#include "ddns/DdnsCodec.h"
#include "ddns/HeartbeatState.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionStatePrinter.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

constexpr std::uint64_t kHour = 3600000;
constexpr std::uint64_t kDay = 24 * kHour;

const char kSilenceLine[] = ":INFO:没有收到服务器的心跳应答\n";
const char kPeriodLine[] = ":INFO:重新登录计时器触发\n";

class LongSessionTest : public ::testing::Test
{
protected:
    struct Sent
    {
        size_t heartbeats = 0;
        size_t logins = 0;
    };

    void SetUp() override { ASSERT_TRUE(f.Start()); }

    // Logs in at the given time, with the peer naming itself for the next login.
    void LogIn(std::uint32_t at, int span, int hours)
    {
        ProtocolPeer::Reply reply;
        reply.key = "k-week";
        reply.reportSpan = span;
        reply.reloginHours = hours;
        f.peer.SetReply(reply);
        f.clock.Set(at);
        LoginRequest request;
        request.userName = "alice.ddns";
        request.password = "s3cret!";
        f.engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                             f.peer.MainPort(), f.peer.AssPort()});
        const Sent sent = Take();
        EXPECT_EQ(sent.logins, 1u);
        EXPECT_EQ(sent.heartbeats, 1u) << "the first heartbeat goes at once";
        ASSERT_EQ(State(), SessionState::Online);
    }

    // Lets the engine act at this time and the peer answer until nothing more is said.
    Sent At(std::uint32_t now)
    {
        f.clock.Set(now);
        return Take();
    }

    Sent Take()
    {
        Sent sent;
        Settle();
        while (f.peer.Poll() > 0) {
            sent.heartbeats += f.peer.Of(0).size();
            sent.logins += f.peer.Of(CMD_LOGIN).size();
            f.peer.ClearLog(); // a week of datagrams need not stay in memory
            Settle();
        }
        return sent;
    }

    // Two round trips: the first pass may have looked at the clock before it moved.
    void Settle()
    {
        f.engine.Flush();
        f.engine.Flush();
    }

    SessionState State()
    {
        SessionStatus status;
        f.engine.QueryStatus(status);
        return status.state;
    }

    int LogCount(const std::string& text)
    {
        return test::CountOf(test::ReadFile(f.dir.File("qelclient.log")), text);
    }

    test::SessionFixture f;
};

// Every heartbeat at the session's start plus a whole number of spans, none a millisecond
// early, and a new login only when the relogin period ends.
TEST_F(LongSessionTest, HeartbeatsKeepTheirScheduleForDaysAndAcrossTheWrap)
{
    const struct
    {
        const char* name;
        std::uint32_t start;
        int span;
        int hours;
        std::uint64_t length;
        size_t heartbeats; // after the first
        size_t relogins;
    } cases[] = {
        // A relogin period ends on a heartbeat tick: the old session's tick may go first.
        {"a day", 0x10000000u, 60000, 24, kDay + 60000, 1440 + 1, 1},
        {"a week", 0x20000000u, 60000, 24, 7 * kDay, 7 * 1440, 7},
        {"no relogin period", 0x30000000u, 60000, 0, kDay, 1440, 0},
        // The wrap falls in the second session; no tick meets a relogin.
        {"across the wrap", 0u - static_cast<std::uint32_t>(90 * 60000), 70000, 1, 3 * kHour,
         3 * 51 + 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogIn(c.start, c.span, c.hours);
        const std::uint64_t period = c.hours * kHour;
        std::uint64_t session = 0; // offsets from the start, which do not wrap
        std::uint64_t k = 1;
        size_t heartbeats = 0, relogins = 0, coinciding = 0;
        for (std::uint64_t step = 0;; ++step) {
            const std::uint64_t tick = session + k * static_cast<std::uint64_t>(c.span);
            const bool relogin = period != 0 && session + period <= tick;
            const std::uint64_t due = relogin ? session + period : tick;
            // Room for the lateness the relogins carry into the sessions after them.
            if (due > c.length + 1000)
                break;
            const Sent early = At(c.start + static_cast<std::uint32_t>(due - 1));
            ASSERT_EQ(early.heartbeats + early.logins, 0u) << "at " << due - 1 << " ms";
            // Late by a varying few milliseconds: the next tick must not move with it.
            const std::uint64_t late = step * 7 % 23;
            const Sent sent = At(c.start + static_cast<std::uint32_t>(due + late));
            if (relogin) {
                ASSERT_EQ(sent.logins, 1u) << "at " << due << " ms";
                // The new session's first heartbeat, and the old one's tick if it was due.
                const bool both = due == tick && sent.heartbeats == 2;
                ASSERT_EQ(sent.heartbeats, both ? 2u : 1u) << "at " << due << " ms";
                coinciding += both;
                heartbeats += sent.heartbeats;
                ++relogins;
                session = due + late; // the new session starts when the reply is taken
                k = 1;
            } else {
                ASSERT_EQ(sent.logins, 0u) << "at " << due << " ms";
                ASSERT_EQ(sent.heartbeats, 1u) << "at " << due << " ms";
                ++heartbeats;
                ++k;
            }
        }
        EXPECT_EQ(heartbeats - coinciding, c.heartbeats);
        EXPECT_EQ(relogins, c.relogins);
        EXPECT_EQ(State(), SessionState::Online);
        EXPECT_EQ(LogCount(kSilenceLine), 0) << "every heartbeat was answered";
        f.engine.Logout();
        Take();
    }
    EXPECT_EQ(LogCount(kPeriodLine), 1 + 7 + 3);
}

// The answers stop: the sixth tick, the first past five silent spans, logs in again,
// also when the clock wraps in the middle of the silence.
TEST_F(LongSessionTest, SilenceIsNoticedAtTheSixthTickAcrossTheWrap)
{
    const int span = 60000;
    const std::uint32_t starts[] = {0x40000000u, 0u - 3 * span + 1};
    for (const std::uint32_t start : starts) {
        SCOPED_TRACE(start);
        f.peer.SetAckHeartbeats(true);
        LogIn(start, span, 24);
        f.peer.SetAckHeartbeats(false);
        for (std::uint32_t k = 1; k <= 5; ++k) {
            const Sent sent = At(start + k * span);
            EXPECT_EQ(sent.heartbeats, 1u) << "tick " << k;
            EXPECT_EQ(sent.logins, 0u) << "tick " << k;
        }
        const Sent early = At(start + 6 * span - 1);
        EXPECT_EQ(early.heartbeats + early.logins, 0u);
        const Sent sent = At(start + 6 * span);
        EXPECT_EQ(sent.logins, 1u);
        EXPECT_EQ(sent.heartbeats, 1u) << "only the new session's first";
        EXPECT_EQ(State(), SessionState::Online);
        f.engine.Logout();
        Take();
    }
    EXPECT_EQ(LogCount(kSilenceLine), 2);
}

// The machine sleeps in the middle of a span: on waking the overdue tick sees the silence
// (or the relogin period has passed) and logs in again at once; the new session keeps its
// own schedule.
TEST_F(LongSessionTest, AfterASuspendTheSessionLogsInAgainWithinOneSpan)
{
    const int span = 60000;
    const struct
    {
        const char* name;
        std::uint32_t start;
        std::uint64_t asleep;
        const char* line;
    } cases[] = {
        {"an hour", 0x50000000u, kHour, kSilenceLine},
        {"an hour across the wrap", 0u - 30 * 60000, kHour, kSilenceLine},
        // More than half the wrap looks like a clock gone back to the silence watch; the
        // relogin period has passed all the same.
        {"thirty days", 0x60000000u, 30 * kDay, kPeriodLine},
        // Past a whole wrap the clock shows less time than went by, still five spans.
        {"fifty days", 0x70000000u, 50 * kDay, kSilenceLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogIn(c.start, span, 24);
        ASSERT_EQ(At(c.start + span).heartbeats, 1u);
        const int lines = LogCount(c.line);
        const std::uint32_t woke = c.start + span + 10000 + static_cast<std::uint32_t>(c.asleep);
        f.clock.Set(woke);
        Sent sent = Take();
        if (sent.logins == 0) {
            EXPECT_EQ(sent.heartbeats, 0u) << "a session silent for long is over";
            sent = At(woke + span);
        }
        EXPECT_EQ(sent.logins, 1u) << "within one span of waking";
        EXPECT_EQ(LogCount(c.line), lines + 1);
        EXPECT_EQ(State(), SessionState::Online);
        const std::uint32_t again = f.clock.NowMs();
        EXPECT_EQ(At(again + span - 1).heartbeats, 0u);
        EXPECT_EQ(At(again + span).heartbeats, 1u);
        EXPECT_EQ(At(again + 2 * span).heartbeats, 1u);
        f.engine.Logout();
        Take();
    }
}

// Nobody wakes the loop after a suspend: it looks at the clock again by itself, at the
// latest when the next tick would be due, and finds the session over.
TEST_F(LongSessionTest, LoopNoticesTheSuspendWithoutBeingWoken)
{
    LogIn(0x50000000u, 200, 24); // the shortest span, so the loop looks every 200 ms
    // Longer than one wait: the loop has gone to sleep in select, as when the machine
    // suspends, and only its own time-out can bring it back to the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.clock.Advance(static_cast<std::uint32_t>(kHour));
    ASSERT_GE(f.peer.Poll(5000), 1) << "a datagram within the loop's longest wait";
    const size_t logins = f.peer.Of(CMD_LOGIN).size();
    const size_t heartbeats = f.peer.Of(0).size();
    f.peer.ClearLog();
    const Sent rest = Take();
    EXPECT_EQ(logins + rest.logins, 1u);
    EXPECT_EQ(heartbeats + rest.heartbeats, 1u) << "only the new session's first";
    EXPECT_EQ(State(), SessionState::Online);
    EXPECT_EQ(LogCount(kSilenceLine), 1);
}

// The clock steps back an hour, or leaps more than half its wrap (which it cannot tell
// from a step back): the timers go on every span from the step, and a server that has
// gone quiet is still noticed five spans later, not weeks later.
TEST_F(LongSessionTest, ClockSteppingBackOrLeapingWeeksHangsNoTimer)
{
    const int span = 60000;
    const struct
    {
        const char* name;
        std::uint32_t step;
    } cases[] = {
        {"an hour back", 0u - static_cast<std::uint32_t>(kHour)},
        {"thirty days on", static_cast<std::uint32_t>(30 * kDay)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.peer.SetAckHeartbeats(true);
        LogIn(0x50000000u, span, 0);
        ASSERT_EQ(At(0x50000000u + span).heartbeats, 1u);
        const std::uint32_t stepped = 0x50000000u + span + c.step;
        f.peer.SetAckHeartbeats(false);
        const Sent first = At(stepped);
        EXPECT_EQ(first.heartbeats, 1u) << "the overdue tick fires once, at the step";
        EXPECT_EQ(first.logins, 0u);
        for (std::uint32_t k = 1; k <= 5; ++k) {
            EXPECT_EQ(At(stepped + k * span - 1).heartbeats, 0u) << "tick " << k;
            const Sent sent = At(stepped + k * span);
            EXPECT_EQ(sent.heartbeats, 1u) << "tick " << k;
            EXPECT_EQ(sent.logins, 0u) << "tick " << k;
        }
        const Sent sent = At(stepped + 6 * span);
        EXPECT_EQ(sent.logins, 1u) << "six silent spans after the step";
        EXPECT_EQ(State(), SessionState::Online);
        f.engine.Logout();
        Take();
    }
    EXPECT_EQ(LogCount(kSilenceLine), 2);
}

} // namespace
