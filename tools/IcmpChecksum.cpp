#include "tools/IcmpChecksum.h"

#include <cstring>

std::uint16_t IcmpChecksum(const std::uint8_t* data, std::size_t size)
{
    // Summing the words as the machine holds them gives the sum in that same order.
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < size; i += 2) {
        std::uint16_t word;
        std::memcpy(&word, data + i, sizeof word);
        sum += word;
    }
    if (i < size) {
        // A last odd byte counts as a word padded with a zero byte.
        const std::uint8_t last[2] = {data[i], 0};
        std::uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum);
}
