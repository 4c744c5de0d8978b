#pragma once
// Request paths to resource paths of the storage, by one set of segment rules for every protocol.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace kovo::files {

// The segments of `path` ("/" between them) after "." and ".." are applied, each after a "/"; "" for
// none. Empty pieces and "." are skipped, ".." removes one (closing 403 above the root); pieces are
// percent-decoded first when `decode`, and a decoded piece holding a NUL or a "/" is closing 400. A path
// longer than a request target may be (common/path_bounds.hpp) is closing 414 before any work.
Result<std::string> joined_segments(std::string_view path, bool decode);

// A resource path ("/" and segments, maybe a trailing "/") within the bounds of common/path_bounds.hpp.
bool is_within_bounds(std::string_view resource_path);

// A path whose pieces are already decoded, under the same rules: "/" followed by the kept segments
// joined by "/", no trailing "/"; "/" alone for none. Closing 414 beyond the bounds.
Result<std::string> normalise_decoded_path(std::string_view decoded);

// "%" and two hex digits of either case become that byte; any other "%" stays literal, "+" stays "+".
std::string percent_decode(std::string_view text);

}  // namespace kovo::files
