// The body plan both sessions follow: which answers carry a body and which length the head announces.

#include "common/framing.hpp"

#include <gtest/gtest.h>

namespace kovo {
namespace {

// A streamed body. The cases expect no length for it unless the handler has set one.
class NoSource : public BodySource {
public:
    asio::awaitable<Result<std::string_view, std::error_code>> next() override { co_return std::string_view(); }
};

// Picks which kind of body the test loop builds. The constexpr table holds only this tag, as the
// streamed body is made at run time.
enum class BodyKind { text, empty_text, view, source };

struct PlanCase {
    const char* name;
    int status;
    bool head;
    BodyKind body;
    const char* content_length;  // set by the handler; null: none
    bool sends_body;
    // Empty when no length may be announced or none is known, which differs from 0, the length of
    // an empty text.
    std::optional<std::uint64_t> length;
    // True where the length was taken from the body itself, so the head still lacks the field. A
    // Content-Length set by the handler gives false.
    bool adds_length;
    // With "12x" this is set and the length stays empty: the plan does not fall back to the 5
    // bytes of the text.
    bool bad_length;
};

// The text is "hello" (5) and the view "abc" (3). HEAD with a text sends nothing yet announces 5,
// while HEAD with an empty text announces nothing, because a dropped body looks the same and 0
// could be untrue. 204 and 103 suppress even the 5 of "hello", but 304 keeps the handler's 1234.
constexpr PlanCase plan_cases[] = {
    {"text", 200, false, BodyKind::text, nullptr, true, 5, true, false},
    {"view", 200, false, BodyKind::view, nullptr, true, 3, true, false},
    {"empty text", 200, false, BodyKind::empty_text, nullptr, true, 0, true, false},
    {"source: length unknown", 200, false, BodyKind::source, nullptr, true, std::nullopt, false, false},
    {"source with its length", 206, false, BodyKind::source, "100", true, 100, false, false},
    {"HEAD keeps the text's length", 200, true, BodyKind::text, nullptr, false, 5, true, false},
    {"HEAD keeps the handler's length", 200, true, BodyKind::source, "100", false, 100, false, false},
    {"HEAD of a streamed answer: no length", 206, true, BodyKind::source, nullptr, false, std::nullopt, false, false},
    {"HEAD whose body was dropped: no length", 206, true, BodyKind::empty_text, nullptr, false, std::nullopt, false,
     false},
    {"304 announces the handler's length", 304, false, BodyKind::empty_text, "1234", false, 1234, false, false},
    {"204 never has a length of its own", 204, false, BodyKind::text, nullptr, false, std::nullopt, false, false},
    {"1xx likewise", 103, false, BodyKind::text, nullptr, false, std::nullopt, false, false},
    {"a length that is no number", 200, false, BodyKind::text, "12x", true, std::nullopt, false, true},
    {"a length with spaces around", 200, false, BodyKind::text, " 5\t", true, 5, false, false},
};

TEST(BodyPlan, BodyAndLengthByStatusMethodAndBody)
{
    for (const auto& c : plan_cases) {
        SCOPED_TRACE(c.name);
        Response res;
        res.status = c.status;
        if (c.body == BodyKind::text) res.body = std::string("hello");
        if (c.body == BodyKind::empty_text) res.body = std::string();
        if (c.body == BodyKind::view) res.body = std::string_view("abc");
        if (c.body == BodyKind::source) res.body = std::make_unique<NoSource>();
        // Null adds no field at all, so the plan sees a missing header and not an empty one.
        if (c.content_length) res.headers.add("Content-Length", c.content_length);
        BodyPlan plan = plan_body(res, c.head);
        EXPECT_EQ(plan.sends_body, c.sends_body);
        EXPECT_EQ(plan.length, c.length);
        EXPECT_EQ(plan.adds_length, c.adds_length);
        EXPECT_EQ(plan.bad_length, c.bad_length);
    }
}

}  // namespace
}  // namespace kovo
