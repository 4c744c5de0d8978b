#pragma once
// The "Destination" header of COPY and MOVE as a resource path.

#include "common/message.hpp"

#include <string>

namespace kovo::webdav {

// A value starting with "/" is a path; anything else must be an absolute URL, of which only the path
// counts (another host still means this server). Missing or unparsable: closing 400; the path then fails
// as a request path does (400, 403, 502, all closing).
Result<std::string> destination_path(const Headers& headers);

}  // namespace kovo::webdav
