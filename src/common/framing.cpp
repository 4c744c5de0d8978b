/*
 * Decides from a response's status, headers and body how its body is framed. A content-length set
 * by the handler wins; otherwise in-memory text is measured, and a body source is left without a
 * length. file_send reads the plan's send flag and length, so both must be filled in before it is
 * called.
 */
#include "common/framing.hpp"

#include "common/text.hpp"

namespace kovo {

namespace {

bool never_has_body(int status) { return status < 200 || status == 204 || status == 304; }

// The file a source lends, when it is the whole body the head announces.
std::optional<FileSend> file_send(const Response& res, const BodyPlan& plan)
{
    const auto* source = std::get_if<std::unique_ptr<BodySource>>(&res.body);
    if (!plan.sends_body || !source || !*source || !plan.length || *plan.length == 0) return std::nullopt;
    auto span = (*source)->file_span();
    // A span that differs from the announced length would send too few or too many bytes, so it is
    // not used.
    if (!span || span->length != *plan.length) return std::nullopt;
    return FileSend{*span, span->length >= large_file_send};
}

}  // namespace

BodyPlan plan_body(const Response& res, bool head_request)
{
    BodyPlan plan;
    plan.sends_body = !head_request && !never_has_body(res.status);
    if (auto given = res.headers.find("content-length")) {
        plan.length = parse_decimal(trim(*given));
        plan.bad_length = !plan.length;
        plan.file = file_send(res, plan);
        return plan;
    }
    if (never_has_body(res.status)) return plan;
    if (std::holds_alternative<std::unique_ptr<BodySource>>(res.body)) return plan;
    std::uint64_t text = text_of(res.body).size();
    if (head_request && text == 0) return plan;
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
