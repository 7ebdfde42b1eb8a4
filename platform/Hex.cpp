/*
 * Converts between bytes and two hex digits per byte, high nibble first.
 */
#include "platform/Hex.h"

#include <charconv>

std::string BytesToHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::optional<std::string> HexToBytes(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    // An empty hex string gives an empty result, not nothing.
    std::string bytes(hex.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned value = 0;
        const char* first = hex.data() + 2 * i;
        const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
        // from_chars accepts upper-case digits too. The end check rejects a pair where only the
        // first character is a digit, such as "a-".
        if (ec != std::errc() || end != first + 2)
            return std::nullopt;
        bytes[i] = static_cast<char>(value);
    }
    return bytes;
}
