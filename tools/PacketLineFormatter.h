#pragma once

#include "tools/PacketStat.h"

#include <ctime>
#include <string>

// Formats the log line of a packet: "<source> -> <destination>,协议类型<name>,收到时间:<time>".
// Packets come thousands a second with the same arrival second, so the time text of the
// last second is kept.
class PacketLineFormatter
{
public:
    std::string Format(const CapturedPacket& packet);

    // Local time as "%Y/%m/%d %H:%M:%S", whatever the locale (the Windows client's "%X").
    static std::string ArrivalText(std::time_t arrival);

private:
    std::time_t m_lastArrival = -1;
    std::string m_lastText;
};
