#include "platform/Clock.h"

#include <ctime>

namespace {

class MonotonicClock : public Clock
{
public:
    std::uint32_t NowMs() const override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
    }
};

} // namespace

Clock& Clock::System()
{
    static MonotonicClock clock;
    return clock;
}
