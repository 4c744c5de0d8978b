#include "server/origin_check.hpp"

#include "server/app_state.hpp"
#include "server/host_check.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/url/parse.hpp>

namespace kovo {

namespace {

// The site of an origin as browsers compare sites: the scheme and the host's last two labels (its
// registrable domain, near enough without the public suffix list); an IP literal or a one-label name is
// its own site. A guess here only ever refuses more: a same-site pair taken for cross-site finds no
// allowed origin of the other kind.
std::optional<std::string> site_of(std::string_view origin)
{
    auto url = boost::urls::parse_absolute_uri(origin);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string host(url->encoded_host());
    std::string_view site = host;
    if (url->host_type() == boost::urls::host_type::name) {
        std::size_t last = site.rfind('.');
        if (last != std::string_view::npos && last > 0) {
            std::size_t before = site.rfind('.', last - 1);
            if (before != std::string_view::npos) site.remove_prefix(before + 1);
        }
    }
    return boost::algorithm::to_lower_copy(std::string(url->scheme()) + "://" + std::string(site));
}

// "http://" and the request's authority in lower case, or empty without one. Made only when a request
// needs it: most carry no "origin", and the string would be one allocation per request.
std::string own_origin_of(const Request& req)
{
    auto authority = request_authority(req);
    return authority && !authority->empty() ? "http://" + boost::algorithm::to_lower_copy(std::string(*authority))
                                            : std::string();
}

// A request without "origin" that the browser marks as sent by another site: a form, a beacon, a fetch
// in "no-cors" mode that leaves the field out. Reading pages (GET, HEAD) are not refused for it.
bool is_marked_foreign(const Request& req, const AppState& state)
{
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
    auto mark = req.headers.find("sec-fetch-site");
    if (!mark || (*mark != "cross-site" && *mark != "same-site")) return false;
    const bool cross = *mark == "cross-site";
    const std::string own_origin = own_origin_of(req);
    auto own_site = site_of(own_origin);
    // Some allowed origin of that kind covers it: the browser does not say which page sent it.
    for (const std::string& allowed : state.allowed_origins) {
        if (allowed == own_origin) continue;
        auto site = site_of(allowed);
        if (site && own_site && (*site == *own_site) != cross) return false;
    }
    return true;
}

}  // namespace

bool is_origin_allowed(const AppState& state, const Request& req)
{
    auto given = req.headers.find("origin");
    if (!given) return !is_marked_foreign(req, state);
    if (req.headers.count("origin") > 1) return false;
    std::string origin = boost::algorithm::to_lower_copy(std::string(*given));
    if (state.allowed_origins.contains(origin)) return true;
    std::string own = own_origin_of(req);
    return !own.empty() && origin == own;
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
