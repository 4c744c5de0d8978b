#pragma once
// Media types by file extension, generated at build time from the platform's mime.types.

#include <string_view>

namespace kovo {

// The type for the extension of the last "/"-separated segment of `name` (letter case ignored);
// "application/octet-stream" for none or an unknown one. A leading "." alone is no extension.
std::string_view media_type_for(std::string_view name);

}  // namespace kovo
