#pragma once
// The "date" every answer carries (RFC 9110 §6.6.1), in IMF-fixdate.

#include <string_view>

namespace kovo::http {

// The current second, formatted at most once a second per thread; valid until the thread's next call.
std::string_view current_date();

}  // namespace kovo::http
