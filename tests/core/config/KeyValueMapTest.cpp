/*
 * Tests KeyValueMap's Parse and Serialize against the shared "key_value_parse" vectors and a few
 * hand-made cases. Entries iterate in unsigned-byte order of the keys. Parse merges into existing
 * entries, overwriting duplicate keys. Serialize writes the separator, then each key, "=", value
 * and separator.
 */
#include "config/KeyValueMap.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs PairsOf(const KeyValueMap& map)
{
    return {map.Entries().begin(), map.Entries().end()};
}

Pairs VectorPairs(const nlohmann::json& pairs)
{
    Pairs out;
    for (const auto& pair : pairs)
        out.emplace_back(test::Bytes(pair[0]), test::Bytes(pair[1]));
    return out;
}

TEST(KeyValueMap, ParsesEveryVectorWithItsQuirks)
{
    for (const auto& vector : test::Vectors()["key_value_parse"]) {
        // Vectors without "input" exist only for the serialization test below.
        if (!vector.contains("input"))
            continue;
        SCOPED_TRACE(vector["what"].get<std::string>());
        KeyValueMap map;
        map.Parse(test::Bytes(vector["input"]), "\x01", "=");
        EXPECT_EQ(PairsOf(map), VectorPairs(vector["pairs"]));
    }
}

TEST(KeyValueMap, SerializesInByteOrderOfTheKeys)
{
    for (const auto& vector : test::Vectors()["key_value_parse"]) {
        if (!vector.contains("serialized"))
            continue;
        KeyValueMap map;
        for (const auto& [key, value] : VectorPairs(vector["pairs"]))
            map[key] = value;
        EXPECT_EQ(test::ToHex(map.Serialize("\x01", "=")), vector["serialized"]["hex"]);
    }
}

TEST(KeyValueMap, KeysOrderAsUnsignedBytes)
{
    KeyValueMap map;
    // The key's first byte 0xE4 is above 'z' (0x7A) as an unsigned byte, but would sort below it
    // as a signed char.
    map["\xe4\xb8\xad"] = "high";
    map["z"] = "low";
    EXPECT_EQ(map.Serialize("\n", "="), "\nz=low\n\xe4\xb8\xad=high\n");
}

TEST(KeyValueMap, ParseAddsToWhatIsThere)
{
    KeyValueMap map;
    map["keep"] = "1";
    map["over"] = "old";
    map.Parse("\nover=new\nadd=2\n", "\n", "=");
    // "over" is replaced and "keep" survives.
    EXPECT_EQ(PairsOf(map), (Pairs{{"add", "2"}, {"keep", "1"}, {"over", "new"}}));
}

TEST(KeyValueMap, EmptyMapSerializesToTheSeparatorAlone)
{
    KeyValueMap map;
    // The leading separator appears even with no entries; parsing empty input then adds nothing.
    EXPECT_EQ(map.Serialize("\x01", "="), "\x01");
    map.Parse("", "\x01", "=");
    EXPECT_TRUE(map.Empty());
}

} // namespace
