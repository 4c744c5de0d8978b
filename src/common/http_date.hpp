#pragma once
// HTTP dates (RFC 9110 §5.6.7) and RFC 3339 timestamps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovo {

// IMF-fixdate, seconds truncated: "Fri, 01 Mar 2024 12:00:05 GMT".
std::string http_date(std::int64_t unix_seconds);
void append_http_date(std::string& out, std::int64_t unix_seconds);

// Any of the three forms (IMF-fixdate, RFC 850, asctime) to seconds since the epoch; none if unparsable.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// UTC with "+00:00"; a fraction of 3, 6 or 9 digits only when there is one.
std::string rfc3339(std::int64_t sec, std::int64_t nsec);

}  // namespace kovo
