#pragma once
// The "content-disposition" of a download: the browser saves the body under the given name.

#include <string>
#include <string_view>

namespace kovo::fileapi {

// `attachment; filename="…"; filename*=UTF-8''…`: the quoted name for old readers (characters outside
// printable ASCII, quotes and backslashes become "_"), the exact UTF-8 name percent-encoded for the rest.
std::string attachment_disposition(std::string_view name);

}  // namespace kovo::fileapi
