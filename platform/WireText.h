#pragma once

#include <string>
#include <string_view>

// The wire carries the bytes the Windows client held: GBK. In memory text is UTF-8.

// UTF-8 to GBK; what GBK cannot hold, and bytes that are not UTF-8, become "?", as
// they did when typed into the Windows client.
std::string Utf8ToGbk(std::string_view utf8);

// Server text: kept as it is when it is valid UTF-8, otherwise read as GBK, with
// U+FFFD for every byte that is not GBK either.
std::string WireTextToUtf8(std::string_view bytes);

bool IsValidUtf8(std::string_view bytes);
