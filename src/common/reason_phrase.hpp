#pragma once
// The standard reason phrases of HTTP statuses, for HTTP/1 status lines and multistatus D:status.

#include <string_view>

namespace kovo {

// "Forbidden" for 403; empty for a status without a registered phrase.
std::string_view reason_phrase(int status);

}  // namespace kovo
