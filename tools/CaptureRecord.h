#pragma once

#include <cstddef>
#include <cstdint>

// The stream qelclient-capture writes to its stdout, every number little-endian. It opens
// with one start record once the capture is on; then packet and statistics records follow.
//   start:      u32 kind=1, u32 version, u32 link type, u32 snap length
//   packet:     u32 kind=2, u64 seconds, u32 microseconds, u32 captured, u32 original,
//               then the captured bytes
//   statistics: u32 kind=3, u64 seen, u64 dropped
namespace capture_record {

inline constexpr std::uint32_t kStart = 1;
inline constexpr std::uint32_t kPacket = 2;
inline constexpr std::uint32_t kStatistics = 3;
inline constexpr std::uint32_t kVersion = 1;

inline constexpr std::size_t kStartSize = 16;
inline constexpr std::size_t kPacketHeaderSize = 24;
inline constexpr std::size_t kStatisticsSize = 20;

// Room for any link header plus the 20 bytes of IP header the monitor reads.
inline constexpr std::uint32_t kSnapLength = 128;

inline void Put32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void Put64(std::uint8_t* at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t Get32(const std::uint8_t* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

inline std::uint64_t Get64(const std::uint8_t* at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

} // namespace capture_record
