#include "platform/Clock.h"

#include <ctime>

namespace {

// The boot clock goes on while the machine sleeps: after a suspend the session sees the
// time that passed and gives up a session the server has long ended, instead of taking
// it for alive. CLOCK_MONOTONIC stands still meanwhile.
class BootClock : public Clock
{
public:
    std::uint32_t NowMs() const override
    {
        timespec ts{};
        if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
            clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
    }
};

} // namespace

Clock& Clock::System()
{
    static BootClock clock;
    return clock;
}
