// Header fields: lookups ignore letter case; set() and join() keep one field where the first was.

#include "common/message.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kovo
