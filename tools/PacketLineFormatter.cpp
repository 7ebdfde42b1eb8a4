/*
 * Builds one log line per captured packet, formatting the arrival time only when its second
 * differs from the previous packet's.
 */
#include "tools/PacketLineFormatter.h"

#include "tools/MonitorText.h"

#include <cstring>

std::string PacketLineFormatter::ArrivalText(std::time_t arrival)
{
    std::tm local{};
    char text[64] = "";
    // If localtime_r fails the time text stays empty.
    if (localtime_r(&arrival, &local))
        std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

std::string PacketLineFormatter::Format(const CapturedPacket& packet)
{
    // m_lastArrival starts at -1, so the first packet always formats its time.
    if (packet.arrival != m_lastArrival) {
        m_lastArrival = packet.arrival;
        m_lastText = ArrivalText(packet.arrival);
    }
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::memcpy(&source, packet.header + 12, 4);
    std::memcpy(&destination, packet.header + 16, 4);
    return DottedAddress(source) + " -> " + DottedAddress(destination) + ",协议类型" +
           ProtocolName(packet.header[9]) + ",收到时间:" + m_lastText;
}
