/*
 * Decides from the status, the kind of request and the handler's fields whether a body goes out
 * and which length is announced. A length the handler set takes precedence over one counted from a
 * text body.
 */
#include "common/framing.hpp"

#include "common/text.hpp"

namespace kovo {

namespace {

bool never_has_body(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

BodyPlan plan_body(const Response& res, bool head_request)
{
    BodyPlan plan;
    plan.sends_body = !head_request && !never_has_body(res.status);
    if (auto given = res.headers.find("content-length")) {
        plan.length = parse_decimal(trim(*given));
        plan.bad_length = !plan.length;
        return plan;
    }
    // Checked after the handler's own field, so a 304 keeps a given length but never gains one.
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
