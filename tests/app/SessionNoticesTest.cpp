// Which reports make which desktop notice, and how repeats within a minute fold, on a
// clock the test moves.
#include "app/SessionNotices.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Kind = SessionNotices::Kind;

// Renders a notice as one line: the kind's name, "old ->" when a previous value is set, the
// detail, "xN" when count is not 1, and "(replaces)"; for example kind refused, detail "three",
// count 2 and replaces gives "refused three x2 (replaces)". The names are indexed by the kind's
// numeric value.
std::string Describe(const SessionNotices::Notice& n)
{
    static const char* const names[] = {"recovered", "egress", "refused", "lost", "update"};
    std::string text = names[static_cast<int>(n.kind)];
    if (!n.previous.empty())
        text += " " + n.previous + " ->";
    if (!n.detail.empty())
        text += " " + n.detail;
    if (n.count != 1)
        text += " x" + std::to_string(n.count);
    if (n.replaces)
        text += " (replaces)";
    return text;
}

// The table's name for which notices call a step makes.
enum class Report
{
    Refused,   // text
    Succeeded, // egress, version
    Lost,
    Due, // the notice timer
};

// atMs is an offset from the test's start time; a and b are the report's arguments, and an empty
// shown means the step must produce no notice.
struct Step
{
    std::uint32_t atMs;
    Report report;
    std::string a;
    std::string b;
    std::vector<std::string> shown;
};

struct Case
{
    const char* name;
    std::vector<Step> steps;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class SessionNoticesTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(SessionNoticesTest, ReportsMakeTheseNotices)
{
    // Near the wrap of the 32-bit count, so that windows are measured by difference.
    constexpr std::uint32_t kStart = 0xFFFF0000u;
    // Starting 0x10000 ms before the 32-bit count wraps means steps later than that cross the
    // wrap, which a window measured by comparing raw times would get wrong.
    ManualClock clock(kStart);
    SessionNotices notices(clock);
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.atMs);
        // The unsigned sum wraps modulo 2^32, as the clock itself would.
        clock.Set(kStart + step.atMs);
        std::vector<SessionNotices::Notice> out;
        switch (step.report) {
        case Report::Refused:
            out = notices.LoginRefused(step.a);
            break;
        case Report::Succeeded:
            out = notices.LoginSucceeded(step.a, step.b);
            break;
        case Report::Lost:
            out = notices.SessionLost();
            break;
        case Report::Due:
            out = notices.TakeDue();
            break;
        }
        std::vector<std::string> shown;
        for (const auto& notice : out)
            shown.push_back(Describe(notice));
        // The whole list is compared, so an extra or missing notice fails as clearly as a wrong
        // one.
        EXPECT_EQ(shown, step.shown);
    }
}

// The fold window as the class defines it, so the cases keep their meaning if the window changes.
constexpr std::uint32_t kMinute = SessionNotices::kCoalesceMs;
// One-letter aliases keep each step of the table on one line.
const auto R = Report::Refused;
const auto S = Report::Succeeded;
const auto L = Report::Lost;
const auto D = Report::Due;

// In the folding case the first refusal shows at once and the next two are held; at kMinute - 1
// nothing is due, at kMinute one notice carries the latest text with x2 for the two held; "four"
// is then held until 2 * kMinute, since a new window began with that notice; and "five", at 3 *
// kMinute + 1 with nothing held, shows at once.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SessionNoticesTest,
    ::testing::Values(
        Case{"FirstLoginIsNoNews", {{0, S, "203.0.113.7", "", {}}, {10, S, "203.0.113.7", "", {}}}},
        Case{"RecoveryAfterARefusal",
             {{0, R, "密码错误 <b>", "", {"refused 密码错误 <b>"}},
              {1000, S, "203.0.113.7", "", {"recovered"}},
              {2000, S, "203.0.113.7", "", {}}}},
        Case{"LostSessionAndItsRecovery",
             {{0, S, "203.0.113.7", "", {}},
              {1000, L, "", "", {"lost"}},
              {2000, S, "203.0.113.7", "", {"recovered"}}}},
        Case{"EgressChangeNamesBothAddresses",
             {{0, S, "203.0.113.7", "", {}},
              {1000, L, "", "", {"lost"}},
              {2000, S, "198.51.100.4", "", {"recovered", "egress 203.0.113.7 -> 198.51.100.4"}},
              {3000, S, "198.51.100.4", "", {}},
              {4000, S, "", "", {}}}},
        Case{"EachVersionIsAnnouncedOnce",
             {{0, S, "203.0.113.7", "3.10", {"update 3.10"}},
              {1000, S, "203.0.113.7", "3.10", {}},
              {2 * kMinute, S, "203.0.113.7", "3.10", {}},
              {3 * kMinute, S, "203.0.113.7", "3.11", {"update 3.11"}}}},
        Case{"RefusalsWithinAMinuteFoldIntoOneThatReplaces",
             {{0, R, "one", "", {"refused one"}},
              {10000, R, "two", "", {}},
              {20000, R, "three", "", {}},
              {kMinute - 1, D, "", "", {}},
              {kMinute, D, "", "", {"refused three x2 (replaces)"}},
              {kMinute + 30000, R, "four", "", {}},
              {2 * kMinute, D, "", "", {"refused four (replaces)"}},
              {3 * kMinute, D, "", "", {}},
              {3 * kMinute + 1, R, "five", "", {"refused five"}}}},
        Case{"AFlappingSessionEndsOnItsTrueState",
             {{0, S, "203.0.113.7", "", {}},
              {1000, L, "", "", {"lost"}},
              {2000, S, "203.0.113.7", "", {"recovered"}},
              {3000, L, "", "", {}},
              {4000, S, "203.0.113.7", "", {}},
              {5000, L, "", "", {}},
              {6000, S, "203.0.113.7", "", {}},
              {7000, L, "", "", {}},
              {kMinute + 1000, D, "", "", {"lost x3 (replaces)"}},
              {kMinute + 2000, D, "", "", {}}}},
        Case{"AFlappingSessionThatCameBackSaysSo",
             {{0, S, "203.0.113.7", "", {}},
              {1000, L, "", "", {"lost"}},
              {2000, S, "203.0.113.7", "", {"recovered"}},
              {3000, L, "", "", {}},
              {4000, S, "203.0.113.7", "", {}},
              {kMinute + 1000, D, "", "", {}},
              {kMinute + 2000, D, "", "", {"recovered (replaces)"}}}},
        Case{"AHeldNoticeNobodyCollectedFoldsIntoTheNextReport",
             {{0, R, "one", "", {"refused one"}},
              {10000, R, "two", "", {}},
              {kMinute + 10000, R, "three", "", {"refused three x2 (replaces)"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Starting 256 ms before the wrap puts every later time past it.
TEST(SessionNoticesDueTest, TheTimerIsAskedForOnlyWhileANoticeIsHeld)
{
    ManualClock clock(0xFFFFFF00u);
    SessionNotices notices(clock);
    EXPECT_FALSE(notices.NextDueInMs());
    notices.LoginRefused("one");
    EXPECT_FALSE(notices.NextDueInMs()) << "shown at once, nothing held";
    clock.Advance(15000);
    notices.LoginRefused("two");
    // The second refusal came 15000 ms into the first one's window, so it falls due kMinute -
    // 15000 ms from now.
    EXPECT_EQ(notices.NextDueInMs(), std::optional<std::uint32_t>(kMinute - 15000));
    clock.Advance(50000);
    notices.SessionLost();
    // The refusal's minute is over and its held notice is due; the loss showed at once.
    EXPECT_EQ(notices.NextDueInMs(), std::optional<std::uint32_t>(0));
    // Taking the held notice clears it, so no timer is needed after.
    EXPECT_EQ(notices.TakeDue().size(), 1u);
    EXPECT_FALSE(notices.NextDueInMs());
}

} // namespace
