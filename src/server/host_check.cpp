/*
 * Compares the host a request names with the loopback names and the configured hosts. Both sides
 * go through host_of, which drops the port and lowers the case, so "Example.COM:8080" matches a
 * configured "example.com".
 */
#include "server/host_check.hpp"

#include "server/app_state.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace kovo {

namespace {

constexpr std::string_view loopback_names[] = {"localhost", "127.0.0.1", "[::1]"};

// The host part of an authority in lower case ("[::1]" keeps its brackets); none when the text is no
// authority or carries a user name.
std::optional<std::string> host_of(std::string_view authority)
{
    auto parsed = boost::urls::parse_authority(authority);
    if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) return std::nullopt;
    return boost::algorithm::to_lower_copy(std::string(parsed->encoded_host()));
}

}  // namespace

std::optional<std::string_view> request_authority(const Request& req)
{
    std::string_view target = req.target;
    // A target in absolute form carries its own authority, which takes precedence over the Host
    // field.
    if (!target.starts_with('/') && target != "*") {
        auto absolute = boost::urls::parse_absolute_uri(target);
        if (absolute && absolute->has_authority()) return std::string_view(absolute->encoded_authority());
    }
    auto host = req.headers.find("host");
    if (!host) return std::nullopt;
    // Repeated Host fields give an empty authority, not none: host_of finds no host in it, so
    // is_host_allowed refuses the request.
    if (req.headers.count("host") > 1) return std::string_view();
    return host;
}

bool is_host_allowed(const AppState& state, const Request& req)
{
    auto authority = request_authority(req);
    if (!authority) return true;
    auto host = host_of(*authority);
    if (!host) return false;
    return std::ranges::find(loopback_names, *host) != std::end(loopback_names) ||
           std::ranges::find(state.allowed_hosts, *host) != state.allowed_hosts.end();
}

Response host_not_allowed() { return Response::text(403, "Host not allowed"); }

std::optional<std::string> parse_allowed_host(std::string_view value)
{
    auto parsed = boost::urls::parse_authority(value);
    // A port is refused because matching ignores ports, so one given here would have no effect.
    if (!parsed || parsed->has_port()) return std::nullopt;
    return host_of(value);
}

}  // namespace kovo
