#pragma once

#include "tools/PacketStat.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The packet monitor's texts, in UTF-8.

// The table's name for an IP protocol number; a number it does not hold is shown as the
// number itself.
std::string ProtocolName(std::uint32_t protocol);

// The four bytes of an address in the order they stand in the packet, "a.b.c.d".
std::string DottedAddress(std::uint32_t networkOrder);

std::string MonitorStartLine(int seconds);
inline constexpr char kMonitorEndLine[] = "IP数据包监控结束";

// The columns of one statistics row: source, destination, protocol, count.
using StatisticsRow = std::array<std::string, 4>;
StatisticsRow StatisticsRowOf(const PacketStat& stat);

// The saved files' texts, before conversion to GBK.
std::string LogFileText(const std::vector<std::string>& lines);
std::string StatisticsFileText(const std::vector<StatisticsRow>& rows);
