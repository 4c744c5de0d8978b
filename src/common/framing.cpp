#include "common/framing.hpp"

#include <charconv>
#include <string_view>

namespace kovo {

namespace {

bool never_has_body(int status) { return status < 200 || status == 204 || status == 304; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_length(std::string_view text)
{
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> text_length(const Body& body)
{
    if (const auto* s = std::get_if<std::string>(&body)) return s->size();
    if (const auto* v = std::get_if<std::string_view>(&body)) return v->size();
    return std::nullopt;
}

}  // namespace

BodyPlan plan_body(const Response& res, bool head_request)
{
    BodyPlan plan;
    plan.sends_body = !head_request && !never_has_body(res.status);
    if (const auto* given = res.headers.find("content-length")) {
        plan.length = parse_length(trim(*given));
        plan.bad_length = !plan.length;
        return plan;
    }
    if (never_has_body(res.status)) return plan;
    auto text = text_length(res.body);
    if (!text || (head_request && *text == 0)) return plan;
    plan.length = text;
    plan.adds_length = true;
    return plan;
}

Response handler_failure()
{
    Response res;
    res.status = 500;
    res.headers.add("Content-Length", "0");
    res.headers.add("connection", "close");
    return res;
}

}  // namespace kovo
