#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text files saved by the tools hold one string as the Windows client wrote it: a length
// prefix, then the bytes in GBK, no terminator. Below 255 bytes the prefix is one byte;
// below 0xFFFE it is 0xFF and a 16-bit length; else 0xFF, 0xFFFF and a 32-bit length
// (all little-endian). Readers of those files rely on this layout.

// The prefixed bytes; nothing when the text is too long for a 32-bit length.
std::optional<std::string> ArchiveString(std::string_view bytes);

// Writes utf8Text converted to GBK as one archive string, replacing the file at path.
// On failure error holds the reason.
bool SaveArchiveText(const std::string& path, std::string_view utf8Text, std::string& error);
