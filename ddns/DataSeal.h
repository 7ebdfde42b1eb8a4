#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The sealed "Data" field: zero padding to whole 8-byte blocks, DES-ECB under the data
// key, then a 64-letter text alphabet without padding.

using DesKey = std::array<std::uint8_t, 8>;

// The key built into every client and server.
inline constexpr DesKey kDataKey = {0x3A, 0x5C, 0x71, 0x0E, 0x27, 0x48, 0x13, 0x6D};

// The client feeds each key byte to DES least significant bit first, which is standard
// DES under the key with every byte's bits reversed.
DesKey ReverseKeyBits(const DesKey& key);

// Sets the process-wide key schedule (the data key until told otherwise). Called before
// other threads seal or open anything.
void SetDataKey(const DesKey& key);

std::string EncryptData(std::string_view plain);
// Decodes, decrypts the whole blocks and cuts at the first zero byte. A trailing partial
// block, which no sealing produces, is dropped.
std::string DecryptData(std::string_view sealed);

// The text alphabet alone, for tools and tests.
std::string EncodeSealAlphabet(std::string_view bytes);
std::string DecodeSealAlphabet(std::string_view text);
