#pragma once

#include <cstddef>
#include <cstdint>

// The Internet checksum over the bytes, in the byte order the buffer holds it, so that it
// can be stored into the buffer as it is.
std::uint16_t IcmpChecksum(const std::uint8_t* data, std::size_t size);
