/*
 * Builds the monitor's texts: protocol names, dotted addresses, the start line, statistics rows,
 * and the two saved files' contents with CRLF line ends.
 */
#include "tools/MonitorText.h"

#include <cstdio>

std::string ProtocolName(std::uint32_t protocol)
{
    switch (protocol) {
    case 1:
        return "ICMP";
    case 2:
        return "IGMP";
    case 4:
        return "IPinIP";
    case 6:
        return "TCP";
    case 8:
        return "EGP";
    case 17:
        return "UDP";
    case 41:
        return "IPv6";
    case 46:
        return "RSVP";
    case 89:
        return "OSPF";
    default:
        return std::to_string(protocol);
    }
}

std::string DottedAddress(std::uint32_t networkOrder)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&networkOrder);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::string MonitorStartLine(int seconds)
{
    return "IP数据包监视开始，监视时间为" + std::to_string(seconds) + "秒";
}

StatisticsRow StatisticsRowOf(const PacketStat& stat)
{
    return {DottedAddress(stat.source), DottedAddress(stat.destination),
            ProtocolName(stat.protocol), std::to_string(stat.count)};
}

std::string LogFileText(const std::vector<std::string>& lines)
{
    // Reserves the leading CRLF plus each line and its CRLF: lines "a" and "bc" give 2+3+4 = 9
    // bytes, "\r\na\r\nbc\r\n".
    std::size_t size = 2;
    for (const std::string& line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    text += "\r\n";
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

std::string StatisticsFileText(const std::vector<StatisticsRow>& rows)
{
    // A leading CRLF and a header row, then one tab-separated row per entry.
    std::string text = "\r\n源IP\t目的IP\t协议类型\t数据包数目\r\n";
    for (const StatisticsRow& row : rows)
        text += row[0] + '\t' + row[1] + '\t' + row[2] + '\t' + row[3] + "\r\n";
    return text;
}
