/*
 * Checks the text conversions used on the wire: Utf8ToGbk for outgoing user text, WireTextToUtf8
 * for text from the server, and IsValidUtf8, which decides between them. Outgoing characters that
 * cannot be converted become '?', while incoming bytes that fit neither encoding become U+FFFD.
 */
#include "platform/WireText.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(WireText, UserTextGoesOutAsGbk)
{
    EXPECT_EQ(test::ToHex(Utf8ToGbk("登录成功")), "b5c7c2bcb3c9b9a6");
    EXPECT_EQ(Utf8ToGbk("alice.ddns"), "alice.ddns");
    EXPECT_EQ(Utf8ToGbk("a😀b"), "a?b") << "no GBK form";
    // The literal is split so that the "b" is not read as part of the \xff hex escape.
    EXPECT_EQ(Utf8ToGbk("a\xff"
                        "b"),
              "a?b")
        << "not UTF-8";
    // A three-byte sequence cut after two bytes yields a single '?'.
    EXPECT_EQ(Utf8ToGbk("a\xe7\x99"), "a?") << "cut short";
    EXPECT_EQ(Utf8ToGbk(std::string(5000, 'x')).size(), 5000u);
}

TEST(WireText, ServerTextIsUtf8WhenValidElseGbk)
{
    EXPECT_EQ(WireTextToUtf8("账号已过期"), "账号已过期");
    // Bytes that are not valid UTF-8 but do form GBK are decoded as GBK.
    EXPECT_EQ(WireTextToUtf8(test::FromHex("b5c7c2bcb3c9b9a6")), "登录成功");
    EXPECT_EQ(WireTextToUtf8("ok\xff"), "ok\xEF\xBF\xBD") << "neither: replaced";
    EXPECT_EQ(WireTextToUtf8(std::string("\xb5", 1)), "\xEF\xBF\xBD");
    EXPECT_EQ(WireTextToUtf8(""), "");
}

TEST(WireText, Utf8ValidityRejectsOverlongsAndSurrogates)
{
    EXPECT_TRUE(IsValidUtf8("plain é 中 😀"));
    // In order: an overlong '/', an overlong three-byte form, a UTF-16 surrogate, a code point
    // above U+10FFFF, and a lone continuation byte.
    for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"})
        EXPECT_FALSE(IsValidUtf8(bad)) << test::ToHex(bad);
}

} // namespace
