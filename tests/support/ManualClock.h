#pragma once

#include "platform/Clock.h"

#include <atomic>
#include <cstdint>

// A clock the test moves by hand: minutes and hours of session time pass in milliseconds.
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
