#pragma once

#include <cstdint>

// The engine's millisecond clock: a wrapping 32-bit count, compared by unsigned
// difference. Tests hand the engine a clock of their own and move it by hand.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::uint32_t NowMs() const = 0;

    // CLOCK_BOOTTIME in milliseconds: it counts the time the machine was suspended.
    static Clock& System();
};
