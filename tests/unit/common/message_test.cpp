// Header fields: lookups ignore letter case; set() and join() keep one field where the first was.

#include "common/message.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kovo {
namespace {

Headers fields(std::initializer_list<std::pair<const char*, const char*>> list)
{
    Headers headers;
    for (const auto& [name, value] : list) headers.add(name, value);
    return headers;
}

std::string dump(const Headers& headers)
{
    std::string out;
    for (const auto& h : headers) out.append(h.name).append("=").append(h.value).append(";");
    return out;
}

TEST(Headers, SetReplacesEveryFieldOfTheNameAtTheFirstOnesPlace)
{
    struct Case {
        const char* name;
        Headers before;
        const char* set_name;
        std::string after;
    };
    const Case cases[] = {
        {"absent: added at the end", fields({{"a", "1"}}), "B", "a=1;B=new;"},
        {"one: replaced in place", fields({{"a", "1"}, {"Vary", "x"}, {"c", "3"}}), "vary", "a=1;Vary=new;c=3;"},
        {"several: one left where the first was",
         fields({{"vary", "x"}, {"a", "1"}, {"VARY", "y"}, {"b", "2"}, {"Vary", "z"}}), "Vary", "vary=new;a=1;b=2;"},
        {"empty", Headers(), "x", "x=new;"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.before.set(c.set_name, "new");
        EXPECT_EQ(dump(c.before), c.after);
        EXPECT_EQ(c.before.find_all(c.set_name).size(), 1u);
    }
}

TEST(Headers, JoinAppendsToTheFirstFieldOrAddsOne)
{
    Headers headers = fields({{"a", "1"}});
    headers.join("cookie", "; ", "x=1");
    headers.add("b", "2");
    headers.join("Cookie", "; ", "y=2");
    EXPECT_EQ(dump(headers), "a=1;cookie=x=1; y=2;b=2;");

    // Appending in place: many pieces cost their length, not the square of it.
    Headers many;
    for (int i = 0; i < 100'000; ++i) many.join("cookie", "; ", "a");
    EXPECT_EQ(many.size(), 1u);
    EXPECT_EQ(many.find("cookie")->size(), 100'000u * 3 - 2);
}

// Fields live in blocks the Headers own: views handed out earlier stay valid while more fields arrive
// (new blocks, a regrown field table), and a copy owns its text once the original is gone.
TEST(Headers, FieldsStayValidAcrossGrowthMovesAndCopies)
{
    std::vector<std::pair<std::string, std::string>> expected = {{"literal", "kept as a view"}};
    Headers headers;
    headers.add("literal", "kept as a view");
    auto first = headers.find("literal");
    for (int i = 0; i < 300; ++i) {
        std::string name = "x-field-" + std::to_string(i);
        std::string value(static_cast<std::size_t>(i * 7 % 900), static_cast<char>('a' + i % 26));
        headers.add(name, value);
        expected.emplace_back(name, value);
        if (i % 50 == 0) {  // a joined value that outgrows its place among other fields
            headers.join("cookie", "; ", value);
            if (i == 0) expected.emplace_back("cookie", value);
            else expected[2].second.append("; ").append(value);
        }
    }
    EXPECT_EQ(*first, "kept as a view");
    auto check = [&](const Headers& h) {
        ASSERT_EQ(h.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(h.begin()[i].name, expected[i].first);
            EXPECT_EQ(h.begin()[i].value, expected[i].second);
        }
    };
    check(headers);
    Headers moved = std::move(headers);
    check(moved);
    auto copy = std::make_unique<Headers>(moved);
    moved = Headers();
    check(*copy);
    Headers assigned;
    assigned.add("old", "field");
    assigned = *copy;
    copy.reset();
    check(assigned);
}

}  // namespace
}  // namespace kovo
