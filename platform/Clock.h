#pragma once

#include <atomic>
#include <cstdint>

// The engine's millisecond clock: a wrapping 32-bit count, compared by unsigned
// difference. Tests hand the engine a clock of their own and move it by hand.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::uint32_t NowMs() const = 0;

    // CLOCK_MONOTONIC in milliseconds.
    static Clock& System();
};

class ManualClock : public Clock
{
public:
    explicit ManualClock(std::uint32_t start = 0) : m_now(start) {}
    std::uint32_t NowMs() const override { return m_now.load(); }
    void Set(std::uint32_t now) { m_now.store(now); }
    void Advance(std::uint32_t ms) { m_now.fetch_add(ms); }

private:
    std::atomic<std::uint32_t> m_now;
};
