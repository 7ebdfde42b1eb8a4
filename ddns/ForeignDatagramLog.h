#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Datagrams dropped because another host than the current server sent them. A flood of
// them must not fill the log, so at most one line a minute gets through, and it tells how
// many were dropped silently since the line before.
class ForeignDatagramLog
{
public:
    static constexpr std::uint32_t kLinePeriodMs = 60000;

    // Counts one drop at now (the engine's millisecond clock). Returns the log line to
    // write, built on text, or an empty string when this drop is only counted.
    std::string Count(std::uint32_t now, const std::string& text);

    // Any thread: the engine counts while others read.
    std::uint64_t Total() const { return m_total.load(std::memory_order_relaxed); }

private:
    bool m_written = false;
    std::uint32_t m_lastLine = 0;
    std::uint64_t m_silent = 0;
    std::atomic<std::uint64_t> m_total{0};
};
