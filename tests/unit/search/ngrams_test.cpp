#include "search/ngrams.hpp"

#include <gtest/gtest.h>

namespace {

using kovo::search::Matcher;
using kovo::search::Query;
using kovo::search::query_grams;
using kovo::search::GramFilter;

bool matches(const Query& query, std::string_view text)
{
    bool any = false;
    Matcher::make(query)->each_line(text, [&](const auto&) { return !(any = true); });
    return any;
}

// The index may only rule out files that cannot match: whatever the matcher finds, the filter allows.
TEST(Grams, NeverRuleOutAFileTheMatcherFindsTheQueryIn)
{
    const std::pair<Query, std::string_view> cases[] = {
        {{"plan"}, "the PLAN\n"},
        {{"Plan", true}, "a Plan\n"},
        {{"kelvin"}, "\xe2\x84\xaa" "elvin\n"},     // KELVIN SIGN folds to k
        {{"last"}, "la\xc5\xbft\n"},                 // LONG S folds to s
        {{"asks"}, "A\xc5\xbf\xe2\x84\xaa\xc5\xbf\n"},  // both, next to each other
        {{"a\xc5\xbft", true}, "la\xc5\xbft\n"},           // and as itself
        {{"école"}, "\xc3\x89" "COLE\n"},
        {{"ωμέγα"}, "ΩΜΈΓΑ\n"},
        {{"a+b", false, true}, "x a+b y\n"},
        {{"tab\tsep"}, "TAB\tSEP\n"},
    };
    for (const auto& [query, text] : cases) {
        ASSERT_TRUE(matches(query, text)) << query.text;
        EXPECT_TRUE(GramFilter(text).may_hold(query_grams(query))) << query.text;
    }
}

TEST(Grams, RuleOutMostTextsWithoutTheQuery)
{
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "word" + std::to_string(i * 7919 % 10007) + " ";
    GramFilter filter(text);
    int kept = 0;
    for (int i = 0; i < 1000; ++i) kept += filter.may_hold(query_grams({"zq" + std::to_string(i) + "xv"}));
    EXPECT_LT(kept, 100);
    EXPECT_LE(filter.bytes(), text.size() / 2);
    // Texts holding every three bytes of a phrase apart, as prose does, but not the phrase.
    kept = 0;
    for (int i = 0; i < 100; ++i)
        kept += GramFilter("xhaux pau qu sq v suv xsuoj puoox " + std::to_string(i) + "\n").may_hold(query_grams({"hau suoo"}));
    EXPECT_LT(kept, 20);
    // "s" and "k" narrow like other letters.
    EXPECT_FALSE(GramFilter("plain words\n").may_hold(query_grams({"desks"})));
    // Nothing can be said of a regular expression or a text shorter than three bytes.
    EXPECT_TRUE(query_grams({"ab"}).empty());
    EXPECT_TRUE(query_grams({"abc", false, false, true}).empty());
}

}  // namespace

namespace {

using kovo::search::Narrowing;

TEST(Narrowing, ARegularExpressionRulesOutTextsWithoutWhatEveryMatchHolds)
{
    const Query regex{"needle-[0-9]+ (in|at) hay", false, false, true};
    EXPECT_TRUE(Narrowing(regex).may_match(GramFilter("x NEEDLE-12 at hay\n")));
    EXPECT_FALSE(Narrowing(regex).may_match(GramFilter("plain text without it, hay in the barn\n")));
    // An expression that holds no string says nothing.
    EXPECT_TRUE(Narrowing({"[a-z]+\\d", false, false, true}).says_nothing());
    // Case variants outside ASCII are never ruled out.
    const std::pair<Query, std::string_view> sound[] = {
        {{"kelvin [0-9]", false, false, true}, "\xe2\x84\xaa" "elvin 5\n"},
        {{"(ask|task)s", false, false, true}, "TA\xc5\xbf\xe2\x84\xaa\xc5\xbf\n"},
        {{"\xe2\x84\xaa" "elvin", true, false, true}, "\xe2\x84\xaa" "elvin\n"},
        {{"\xc4\xb0stanbul", true, false, true}, "\xc4\xb0stanbul\n"},
        {{"(école|bar)s", false, false, true}, "ÉCOLES\n"},
    };
    for (const auto& [query, text] : sound) {
        ASSERT_TRUE(matches(query, text)) << query.text;
        EXPECT_TRUE(Narrowing(query).may_match(GramFilter(text))) << query.text;
    }
}

}  // namespace
