#include "common/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, DescribesTheFirstBadSequence)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xc3(", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& [text, message] : cases) {
        auto error = kovo::check_utf8(text);
        ASSERT_TRUE(error) << message;
        EXPECT_EQ(kovo::describe(*error), message);
    }
    EXPECT_FALSE(kovo::check_utf8("pl\xc3\xa4n \xf0\x9f\x98\x80"));
}

TEST(Utf8, LossyReplacesEachBadPart)
{
    EXPECT_EQ(kovo::to_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(kovo::to_utf8_lossy("\xe2\x82("), "\xef\xbf\xbd(");
    EXPECT_EQ(kovo::to_utf8_lossy("x\xe2\x82"), "x\xef\xbf\xbd");
    EXPECT_EQ(kovo::to_utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
}
