/*
 * Checks the data seal: the stored key and its bit-reversed DES form against shared vectors, that
 * encryption is plain DES once the key bits are reversed, byte-exact sealing and opening of the
 * vectors, sealed lengths per block count, and that garbage text opens without reading outside
 * buffers. EncryptData returns text in a seal alphabet, and DecodeSealAlphabet turns that text
 * back into raw cipher bytes, so the tests compare at both levels. SetDataKey switches the key
 * used by EncryptData, so the test that changes it sets kDataKey back.
 */
#include "ddns/DataSeal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nettle/des.h>

namespace {

std::string Hex(const DesKey& key)
{
    // Views the eight key bytes as text so the shared hex helper can print them.
    return test::ToHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

TEST(DataSeal, KeyBitsAreReversedAsTheVectorsSay)
{
    const auto& constants = test::Vectors()["constants"];
    EXPECT_EQ(Hex(kDataKey), constants["data_key_hex"]);
    EXPECT_EQ(Hex(ReverseKeyBits(kDataKey)), constants["des_key_hex"]);
}

TEST(DataSeal, KeyHandlingIsStandardDesOnTheReversedKey)
{
    // The textbook DES example: key 133457799BBCDFF1, 0123456789ABCDEF → 85E813540F0AB405.
    // Given the key with reversed bits, our LSB-first key handling must undo the reversal.
    const DesKey standard = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    // Feeding the reversed textbook key means the seal's own reversal must give back the textbook
    // key for the known cipher block to come out.
    SetDataKey(ReverseKeyBits(standard));
    const std::string cipher = DecodeSealAlphabet(EncryptData(test::FromHex("0123456789abcdef")));
    // Set back before the assertion, so later tests in this process seal with kDataKey.
    SetDataKey(kDataKey);
    EXPECT_EQ(test::ToHex(cipher), "85e813540f0ab405");
}

TEST(DataSeal, SealsEveryVectorByteExact)
{
    for (const auto& vector : test::Vectors()["seal"]) {
        SCOPED_TRACE(vector["what"].get<std::string>());
        const std::string inner = test::Bytes(vector["inner"]);
        const std::string sealed = EncryptData(inner);
        EXPECT_EQ(sealed, vector["sealed"]);
        EXPECT_EQ(test::ToHex(DecodeSealAlphabet(sealed)), vector["cipher_hex"]);
        // Opening the sealed text must give back the inner bytes exactly.
        EXPECT_EQ(DecryptData(sealed), inner);
    }
}

TEST(DataSeal, CipherMatchesNettleDesOnTheReversedKeyDirectly)
{
    const DesKey reversed = ReverseKeyBits(kDataKey);
    des_ctx ctx{};
    // Nettle gets the reversed key bytes with no further handling, and des_encrypt over the padded
    // bytes works block by block in place, so equal cipher hex ties EncryptData to plain DES on
    // its padded input.
    des_set_key(&ctx, reversed.data());
    for (const auto& vector : test::Vectors()["seal"]) {
        std::string padded = test::FromHex(vector["padded_hex"].get<std::string>());
        auto* bytes = reinterpret_cast<uint8_t*>(padded.data());
        des_encrypt(&ctx, padded.size(), bytes, bytes);
        EXPECT_EQ(test::ToHex(padded), vector["cipher_hex"]);
    }
}

TEST(DataSeal, OpensEveryVectorDroppingAPartialBlock)
{
    for (const auto& vector : test::Vectors()["open"]) {
        SCOPED_TRACE(vector["what"].get<std::string>());
        const std::string sealed = vector["sealed"];
        if (vector.contains("decoded_hex")) {
            EXPECT_EQ(test::ToHex(DecodeSealAlphabet(sealed)), vector["decoded_hex"]);
        }
        // Vectors whose decoded bytes end in an incomplete block give plain_if_partial_dropped:
        // the partial block is left out of the result.
        const auto& plain =
            vector.contains("plain") ? vector["plain"] : vector["plain_if_partial_dropped"];
        EXPECT_EQ(test::ToHex(DecryptData(sealed)), plain["hex"]);
    }
}

TEST(DataSeal, SealedLengthsFollowTheBlockCount)
{
    struct Case
    {
        size_t plain;
        size_t sealed;
    };
    // Plain bytes are padded up to whole 8-byte blocks, and the counts agree with six bits per
    // character, rounded up: 8 bytes make 64 bits and 11 characters, 24 bytes make 32, and 1000
    // bytes make 8000 bits and 1334. Empty text stays empty.
    for (const auto& c : {Case{0, 0}, Case{1, 11}, Case{8, 11}, Case{9, 22}, Case{16, 22},
                          Case{17, 32}, Case{1000, 1334}}) {
        const std::string plain(c.plain, 'x');
        const std::string sealed = EncryptData(plain);
        EXPECT_EQ(sealed.size(), c.sealed) << c.plain;
        EXPECT_EQ(DecryptData(sealed), plain);
    }
}

TEST(DataSeal, OddTextsNeverReachOutsideTheirBuffers)
{
    // Every length of garbage, including the one-past-a-group lengths; run under ASan.
    std::string text;
    for (int length = 0; length < 70; ++length) {
        const std::string plain = DecryptData(text);
        // Opening never yields more bytes than the alphabet decoding gives.
        EXPECT_LE(plain.size(), DecodeSealAlphabet(text).size());
        // Seven characters cycle, one of them above 0x7F, so every length from 0 to 69 is tried on
        // a text that grows by one each step.
        text.push_back("a_*Z9=\x80"[length % 7]);
    }
}

} // namespace
