#include "search/matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kovo::search::LineMatch;
using kovo::search::Matcher;
using kovo::search::Query;

// "number:start-end:line" for every line found.
std::vector<std::string> found(const Query& query, std::string_view text)
{
    auto matcher = Matcher::make(query);
    EXPECT_TRUE(matcher) << query.text;
    std::vector<std::string> out;
    if (!matcher) return out;
    matcher->each_line(text, [&](const LineMatch& m) {
        out.push_back(std::to_string(m.number) + ":" + std::to_string(m.start) + "-" + std::to_string(m.end) + ":" +
                      std::string(m.line));
        return true;
    });
    return out;
}

struct Case {
    Query query;
    std::string text;
    std::vector<std::string> lines;
};

TEST(Matcher, FindsEachLineOnceWithItsFirstMatch)
{
    const Case cases[] = {
        {{"ab"}, "ab ab\nxx\nAB\n", {"1:0-2:ab ab", "3:0-2:AB"}},
        {{"ab", true}, "ab ab\nxx\nAB\n", {"1:0-2:ab ab"}},
        // CRLF: the "\r" is no part of the line shown, and "$" does not match before it.
        {{"b", false, false, false}, "a\r\nb\r\n", {"2:0-1:b"}},
        {{"b$", false, false, true}, "a\r\nb\r\nb", {"3:0-1:b"}},
        {{"\\r$", false, false, true}, "a\r\n", {"1:1-1:a"}},
        // No line after the last "\n"; an empty file has none; a last line without "\n" counts.
        {{"^", false, false, true}, "", {}},
        {{"^", false, false, true}, "\n\n", {"1:0-0:", "2:0-0:"}},
        {{"x*", false, false, true}, "a\nb", {"1:0-0:a", "2:0-0:b"}},
        // Never across lines, whatever the expression allows.
        {{"a\\sb", false, false, true}, "a\nb\na b\n", {"3:0-3:a b"}},
        {{"a[^x]b", false, false, true}, "a\nb\n", {}},
        // Unicode case folding.
        {{"école"}, "ÉCOLE\n", {"1:0-6:ÉCOLE"}},
        {{"σ"}, "ΣΊΣΥΦΟΣ ς\n", {"1:0-2:ΣΊΣΥΦΟΣ ς"}},
        // Whole words: the span is the word's, not its neighbours'.
        {{"plan", false, true}, "planet plan\nplan_b\n(plan)\n", {"1:7-11:planet plan", "3:1-5:(plan)"}},
        {{"é", false, true}, "café é\n", {"1:6-8:café é"}},
        // Lines holding the query's plain letters but no match are passed over, not the lines after.
        {{"kab", false, true}, "kab_\nxab\nKAB\n", {"3:0-3:KAB"}},
        {{"desks"}, "de\nDE\xc5\xbf\xe2\x84\xaaS\n", {"2:0-8:DE\xc5\xbf\xe2\x84\xaaS"}},
        {{"Ab", true}, "ab\nxAb\n", {"2:1-3:xAb"}},
        {{"z@[`{"}, "@Z@[`{ Z@[`{ z@[`{ 0123\n", {"1:1-6:@Z@[`{ Z@[`{ z@[`{ 0123"}},  // signs next to letters
        {{"long line end"}, std::string(100, '.') + "LONG LINE END\n", {"1:100-113:" + std::string(100, '.') + "LONG LINE END"}},
        // Fixed strings are never expressions.
        {{"a.c"}, "abc\na.c\n", {"2:0-3:a.c"}},
        {{"(a"}, "(a\n", {"1:0-2:(a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(found(c.query, c.text), c.lines) << c.query.text << " in " << c.text;
}

TEST(Matcher, RefusesWhatCannotBeSearchedForWithTheReason)
{
    const std::pair<Query, std::string> cases[] = {
        {{""}, "The search text is empty"},
        {{"a\nb"}, "The search text holds a line break"},
        {{"(a", false, false, true}, "Bad regular expression: missing ): (a"},
        // An unbalanced ")" would pair with the wrapping if it were not checked alone.
        {{"a)|(b", false, false, true}, "Bad regular expression: unexpected ): a)|(b"},
    };
    for (const auto& [query, reason] : cases) {
        auto matcher = Matcher::make(query);
        ASSERT_FALSE(matcher) << query.text;
        EXPECT_EQ(matcher.error(), reason);
    }
}

}  // namespace
