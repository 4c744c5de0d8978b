/*
 * Checks kovo's UTF-8 helpers against hand-written byte strings. check_utf8 gives an empty result
 * for valid text and otherwise an error, which describe turns into the expected message;
 * to_utf8_lossy returns repaired text instead. Utf8Check takes the same text in pieces through add
 * and gives its verdict at finish, and the last test holds it to check_utf8's answer.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, DescribesTheFirstBadSequence)
{
    // "Invalid" counts the bytes that began well before one that cannot follow: "\xe2\x82(" has
    // two good bytes of three, so 2. After "\xed" the byte "\xa0" is already refused, so a
    // surrogate counts 1. "Incomplete" means that the text ended inside a sequence.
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

// Long runs of ASCII are checked a word at a time: a bad byte anywhere among them is still found where
// it is, and a sequence across the runs' edges is still taken whole.
TEST(Utf8, FindsTheBadByteAnywhereInALongText)
{
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        text[at] = '\xff';
        auto error = kovo::check_utf8(text);
        ASSERT_TRUE(error) << at;
        EXPECT_EQ(error->valid_up_to, at);
        // One byte becomes two, so the text grows to 41 bytes and the valid pair starts at each of
        // the 40 offsets in turn.
        text.replace(at, 1, "\xc3\xa4");
        EXPECT_FALSE(kovo::check_utf8(text)) << at;
    }
}

TEST(Utf8, LossyReplacesEachBadPart)
{
    // The literal is split because "b" is a hex digit and would be read as part of the "\xff"
    // escape.
    EXPECT_EQ(kovo::to_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
    // Two bytes of one broken sequence give a single U+FFFD, and the "(" after them is kept.
    EXPECT_EQ(kovo::to_utf8_lossy("\xe2\x82("), "\xef\xbf\xbd(");
    EXPECT_EQ(kovo::to_utf8_lossy("x\xe2\x82"), "x\xef\xbf\xbd");
    EXPECT_EQ(kovo::to_utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
}

// Text checked in pieces gives the same answer as checked whole, wherever the pieces are cut.
TEST(Utf8, CheckInPiecesMatchesTheWholeCheck)
{
    const std::string texts[] = {
        "",           "plain ascii",        "pl\xc3\xa4n \xf0\x9f\x98\x80 \xe2\x82\xac", "\xff",
        "ab\xc3(",    "\xe2\x82(",          "\xf0\x9f\x98(",                            "\xed\xa0\x80",
        "\xc0\x80",   "ok\xe2\x82",         "x\xf0\x9f\x98\x80y\xf0\x9f",               "\xe2\x82\xac\xe2(z",
    };
    auto whole = [](const std::string& text) {
        auto error = kovo::check_utf8(text);
        return error ? kovo::describe(*error) : std::string("valid");
    };
    auto in_pieces = [](const std::vector<std::string_view>& pieces) {
        kovo::Utf8Check check;
        for (auto piece : pieces) check.add(piece);
        auto error = check.finish();
        return error ? kovo::describe(*error) : std::string("valid");
    };
    for (const auto& text : texts) {
        std::string_view all = text;
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // Starting at the first cut makes empty pieces too, which must not disturb a sequence
            // left open.
            for (std::size_t second = cut; second <= text.size(); ++second) {
                SCOPED_TRACE(::testing::PrintToString(text) + " cut at " + std::to_string(cut) + ", " +
                             std::to_string(second));
                EXPECT_EQ(in_pieces({all.substr(0, cut), all.substr(cut, second - cut), all.substr(second)}),
                          whole(text));
            }
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(all.substr(i, 1));
        EXPECT_EQ(in_pieces(bytes), whole(text)) << ::testing::PrintToString(text) << " byte by byte";
    }
}
