/*
 * Seals and opens the Data field. Plaintext is padded with zeros to whole 8-byte blocks, encrypted
 * block by block with nettle's DES, and written as text at six bits per character. DecryptData
 * runs the same steps in reverse. Both read one process-wide key schedule through Schedule, which
 * is built from the data key on first use and replaced whole by SetDataKey.
 */
#include "ddns/DataSeal.h"

#include <nettle/des.h>

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*_";

// Maps each alphabet character back to its index; the other 192 entries stay 0 from value
// initialisation.
constexpr std::array<std::int8_t, 256> MakeReverseAlphabet()
{
    std::array<std::int8_t, 256> table{};
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
// Characters outside the alphabet read as 0.
constexpr auto kReverseAlphabet = MakeReverseAlphabet();

des_ctx MakeSchedule(const DesKey& key)
{
    des_ctx ctx{};
    const DesKey reversed = ReverseKeyBits(key);
    // The return value only flags weak keys; the schedule is set up either way.
    des_set_key(&ctx, reversed.data());
    return ctx;
}

des_ctx& Schedule()
{
    // As a function-local static, the schedule is built from the data key once, on the first call,
    // whatever order other statics are set up in.
    static des_ctx ctx = MakeSchedule(kDataKey);
    return ctx;
}

} // namespace

DesKey ReverseKeyBits(const DesKey& key)
{
    DesKey out{};
    // Each byte is mirrored: 0x01 becomes 0x80, and 0x06 becomes 0x60.
    for (size_t i = 0; i < key.size(); ++i) {
        std::uint8_t b = key[i], r = 0;
        for (int bit = 0; bit < 8; ++bit, b >>= 1)
            r = static_cast<std::uint8_t>((r << 1) | (b & 1));
        out[i] = r;
    }
    return out;
}

void SetDataKey(const DesKey& key)
{
    Schedule() = MakeSchedule(key);
}

std::string EncodeSealAlphabet(std::string_view bytes)
{
    std::string text;
    // Each byte adds 8 bits and each character takes 6, rounded up: 3 bytes give 4 characters, and
    // 1 byte gives 2.
    text.reserve((bytes.size() * 8 + 5) / 6);
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Bits shifted out of the top of the unsigned value are never read again; only the low
        // count bits are still pending.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text.push_back(kAlphabet[(bits >> count) & 63]);
        }
    }
    // The 2 or 4 leftover bits are left-aligned in one last character with zero low bits: the
    // single byte 0xFF gives indices 63 and 48.
    if (count > 0)
        text.push_back(kAlphabet[(bits << (6 - count)) & 63]);
    return text;
}

std::string DecodeSealAlphabet(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size() * 6 / 8 + 1);
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        bits = (bits << 6) | static_cast<unsigned>(kReverseAlphabet[c]);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // One character past a whole group still makes a byte of its six bits.
    if (text.size() % 4 == 1)
        bytes.push_back(static_cast<char>((bits << 2) & 0xFF));
    return bytes;
}

std::string EncryptData(std::string_view plain)
{
    std::string blocks(plain);
    // Rounds up to a multiple of 8, filling with zeros: 10 bytes become 16, and an empty input
    // stays empty and seals to empty text.
    blocks.resize((blocks.size() + DES_BLOCK_SIZE - 1) / DES_BLOCK_SIZE * DES_BLOCK_SIZE, '\0');
    auto* data = reinterpret_cast<std::uint8_t*>(blocks.data());
    des_encrypt(&Schedule(), blocks.size(), data, data);
    return EncodeSealAlphabet(blocks);
}

std::string DecryptData(std::string_view sealed)
{
    std::string blocks = DecodeSealAlphabet(sealed);
    blocks.resize(blocks.size() / DES_BLOCK_SIZE * DES_BLOCK_SIZE);
    auto* data = reinterpret_cast<std::uint8_t*>(blocks.data());
    des_decrypt(&Schedule(), blocks.size(), data, data);
    // Cutting at the first zero strips the padding, so a plaintext that itself holds a zero byte
    // comes back shortened to the part before it.
    const auto zero = blocks.find('\0');
    if (zero != std::string::npos)
        blocks.resize(zero);
    return blocks;
}
