#pragma once
// Against cross-site requests: the CORS headers let any page read the answers, so the services that
// reach the user's files refuse a request that a browser marked as coming from another origin.
// Clients that send no "origin" (WebDAV clients, curl, a top-level navigation) are not affected unless
// the browser marks the request as another site's.

#include "common/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kovo {

struct AppState;

// No "origin": allowed, unless the request changes something (not GET or HEAD) and "sec-fetch-site" says
// "cross-site" or "same-site" while no --allow-origin value is of such a site. Otherwise exactly one
// "origin", equal (letter case aside) to the server's own origin, "http://" + the request's authority,
// or to an --allow-origin value. "null" never passes.
bool is_origin_allowed(const AppState& state, const Request& req);

Response origin_not_allowed();  // 403 "Origin not allowed"

// An --allow-origin value in lower case: scheme "://" host [":" port], nothing before or after.
std::optional<std::string> parse_allowed_origin(std::string_view value);

}  // namespace kovo
