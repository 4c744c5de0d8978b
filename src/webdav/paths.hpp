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

// A path whose pieces are already decoded, "/" between them, under the same segment rules: empty pieces
// and "." skipped, ".." removes one (403 above the root), a NUL is 400. "/" followed by the kept
// segments joined by "/", no trailing "/"; "/" alone for none. 414 beyond the same bounds.
Result<std::string> normalise_decoded_path(std::string_view decoded);

// "%" and two hex digits of either case become that byte; any other "%" stays literal, "+" stays "+".
std::string percent_decode(std::string_view text);

// "/dav" + the resource path, percent-encoded byte by byte except A-Z a-z 0-9 - . _ ~ /.
std::string resource_url(std::string_view resource_path);
// The same, appended to `out` (multistatus bodies write one per entry).
void append_resource_url(std::string& out, std::string_view resource_path);

// The resource path without a trailing "/" (except the root), for comparing two paths.
std::string_view without_trailing_slash(std::string_view resource_path);

}  // namespace kovo::webdav
