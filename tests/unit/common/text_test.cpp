/*
 * Checks the helpers for trimming, decimal numbers, visible text and caseless comparison one by
 * one, mainly at the edges of what they accept.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

TEST(Text, TrimTakesOnlySpacesAndTabs)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" \t a b \t ", "a b"}, {"", ""}, {" \t", ""}, {"\r\nx\r\n", "\r\nx\r\n"}, {"x", "x"},
    };
    for (auto [text, trimmed] : cases) EXPECT_EQ(kovo::trim(text), trimmed) << text;
}

TEST(Text, DecimalIsDigitsOnlyWithin64Bits)
{
    EXPECT_EQ(kovo::parse_decimal("0"), 0u);
    EXPECT_EQ(kovo::parse_decimal("007"), 7u);
    // This is the largest 64-bit value. The next number, ending in 16, must be refused and not
    // wrap round to 0.
    EXPECT_EQ(kovo::parse_decimal("18446744073709551615"), UINT64_MAX);
    // Blanks are not skipped, so a caller that tolerates them has to trim first.
    for (std::string_view bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "1a", "0x10", "1,2"})
        EXPECT_FALSE(kovo::parse_decimal(bad)) << bad;
}

TEST(Text, VisibleTextAllowsBlanksButNoControlsOrHighBytes)
{
    EXPECT_TRUE(kovo::is_visible_text("Microsoft-WebDAV-MiniRedir/10.0 \t~!"));
    EXPECT_TRUE(kovo::is_visible_text(""));
    // The explicit length 3 keeps the zero byte in the view. Built from the bare literal, it would
    // end after "a" and pass.
    const std::string_view bad[] = {"a\x7f", "a\r", "a\n", std::string_view("a\0b", 3), "caf\xc3\xa9"};
    for (std::string_view text : bad) EXPECT_FALSE(kovo::is_visible_text(text)) << text;
}

TEST(Text, IequalsFoldsAsciiLettersOnly)
{
    EXPECT_TRUE(kovo::iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(kovo::iequals("close", "closed"));
    EXPECT_FALSE(kovo::iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
    // These are a small and a capital accented letter in UTF-8. Their last bytes differ only by
    // the case bit, yet they must not match.
    EXPECT_FALSE(kovo::iequals("\xc3\xa9", "\xc3\x89"));
}
