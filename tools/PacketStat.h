#pragma once

#include <cstdint>
#include <ctime>

// Packets counted for one (source, destination, protocol); addresses as they stand in the
// packet (network order).
struct PacketStat
{
    std::uint32_t source;
    std::uint32_t destination;
    std::uint32_t protocol;
    std::uint32_t count;
};
static_assert(sizeof(PacketStat) == 16);

// What the monitor window gets of one packet: when it arrived and its first 20 bytes.
struct CapturedPacket
{
    std::time_t arrival;
    std::uint8_t header[20];
};
