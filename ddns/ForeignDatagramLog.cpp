/*
 * Counts every foreign datagram but lets a log line through at most once per period, with the
 * silenced count appended.
 */
#include "ddns/ForeignDatagramLog.h"

std::string ForeignDatagramLog::Count(std::uint32_t now, const std::string& text)
{
    m_total.fetch_add(1, std::memory_order_relaxed);
    if (m_written && now - m_lastLine < kLinePeriodMs) {
        ++m_silent;
        return {};
    }
    std::string line = text;
    if (m_silent > 0)
        line += "（此前另有" + std::to_string(m_silent) + "个非当前服务器的数据包被丢弃）";
    m_written = true;
    m_lastLine = now;
    m_silent = 0;
    return line;
}
