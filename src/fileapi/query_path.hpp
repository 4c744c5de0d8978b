#pragma once
// The `path` query value of the editor's APIs as a resource path of the storage.

#include "common/result.hpp"
#include "fileapi/refusal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovo::fileapi {

// The first value of `key` in a query, decoded as a page's URLSearchParams decodes it: pairs split at
// "&", key and value at the first "=", "+" read as a space, then percent-escapes (a "%" without two hex
// digits stays literal). None when the key is absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);
// Every value of `key`, in the order sent, decoded as above.
std::vector<std::string> query_values(std::string_view query, std::string_view key);
// The query of a request target: what follows the first "?", empty without one.
std::string_view query_of(std::string_view target);

// The request target's `path` as a resource path: "/" followed by the segments, the root "/" when the
// value is empty or absent. The value is relative to the content directory with "/" between segments
// (leading and trailing ones tolerated) and goes through the WebDAV segment rules. Refused: not UTF-8,
// a control byte or NUL (400 "Invalid path"), ".." above the root (403), longer than the bounds of
// common/path_bounds.hpp (414). Another `key` holds another path by the same rules.
Result<std::string, Refusal> resource_path_of(std::string_view target, std::string_view key = "path");
// One decoded `path` value as a resource path, by the rules above.
Result<std::string, Refusal> resource_path_from(std::string_view value);

// Whether the page could send the text as a path: UTF-8 without control bytes.
bool page_can_send(std::string_view text);

// The resource path as the page writes it: no leading "/", "" for the root.
std::string_view page_path(std::string_view resource_path);

}  // namespace kovo::fileapi
