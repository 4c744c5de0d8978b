#pragma once
// Request paths to resource paths and resource paths back to URLs.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace kovo::webdav {

// Normalises the path of a request target (no query) and removes the "/dav" prefix.
// 400 malformed, 403 ".." above the root, 502 outside "/dav", 414 beyond the bounds of
// common/path_bounds.hpp; all closing.
Result<std::string> to_resource_path(std::string_view target_path);

// "/dav" + the resource path, percent-encoded byte by byte except A-Z a-z 0-9 - . _ ~ /.
std::string resource_url(std::string_view resource_path);
// The same, appended to `out` (multistatus bodies write one per entry).
void append_resource_url(std::string& out, std::string_view resource_path);

// The resource path without a trailing "/" (except the root), for comparing two paths.
std::string_view without_trailing_slash(std::string_view resource_path);

}  // namespace kovo::webdav
