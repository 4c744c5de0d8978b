#pragma once
// The IP allow-list and HTTP Basic authentication, with their refusal answers.

#include "common/message.hpp"
#include "server/app_state.hpp"

#include <optional>

namespace kovo {

// Empty list: everyone. Otherwise the peer's address must be in the set (IPv4 never equals IPv6).
bool is_ip_allowed(const AppState& state, const std::optional<asio::ip::tcp::endpoint>& peer);

// Accepts "Basic " + canonical base64 of "user:password" matching the settings exactly.
Result<Done> check_basic_auth(const AppState& state, const Headers& headers);

Response access_denied();  // 403 "Access denied"
Response unauthorized();   // 401 "Unauthorized" with the Basic challenge

}  // namespace kovo
