#pragma once
// Against DNS rebinding: a page whose name was pointed at 127.0.0.1 would otherwise be same-origin
// with this server. Only requests naming a loopback host, or a host the user listed, are served.

#include "common/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kovo {

struct AppState;

// The authority a request names: an absolute-form target's, else the one "host" field's. None when
// the request has neither (HTTP/1.0); empty when it names more than one.
std::optional<std::string_view> request_authority(const Request& req);

// "localhost", "127.0.0.1", "[::1]" or an --allow-host name, with any port or none; a request without
// any host passes.
bool is_host_allowed(const AppState& state, const Request& req);

Response host_not_allowed();  // 403 "Host not allowed"

// An --allow-host value in lower case: a host name or IP literal ("[::1]"), without port or user.
std::optional<std::string> parse_allowed_host(std::string_view value);

}  // namespace kovo
