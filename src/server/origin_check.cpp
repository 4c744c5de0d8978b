/*
 * Decides whether a request's origin may use the services, by comparing lower-cased text with the
 * listed origins and then with the request's own authority.
 */
#include "server/origin_check.hpp"

#include "server/app_state.hpp"
#include "server/host_check.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/url/parse.hpp>

namespace kovo {

bool is_origin_allowed(const AppState& state, const Request& req)
{
    auto given = req.headers.find("origin");
    if (!given) return true;
    if (req.headers.count("origin") > 1) return false;
    std::string origin = boost::algorithm::to_lower_copy(std::string(*given));
    if (state.allowed_origins.contains(origin)) return true;
    auto authority = request_authority(req);
    return authority && !authority->empty() && origin == "http://" + boost::algorithm::to_lower_copy(std::string(*authority));
}

Response origin_not_allowed() { return Response::text(403, "Origin not allowed"); }

std::optional<std::string> parse_allowed_origin(std::string_view value)
{
    auto url = boost::urls::parse_absolute_uri(value);
    if (!url || !url->has_authority() || url->has_userinfo() || url->encoded_host().empty() ||
        (url->has_port() && url->port().empty()) || !url->encoded_path().empty() || url->has_query())
        return std::nullopt;
    return boost::algorithm::to_lower_copy(std::string(value));
}

}  // namespace kovo
