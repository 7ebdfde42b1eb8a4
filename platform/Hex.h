#pragma once

#include <optional>
#include <string>
#include <string_view>

// Bytes as lower-case hex digits, and back; nothing for an odd count or a non-hex digit.
std::string BytesToHex(std::string_view bytes);
std::optional<std::string> HexToBytes(std::string_view hex);
