#pragma once
// The characters of a JSON string, for answers written by hand.

#include <string>
#include <string_view>

namespace kovo {

// The text's characters for a JSON string, without the quotes: '"', '\' and control bytes escaped, all
// else (UTF-8 included) as it is.
void append_json_chars(std::string& out, std::string_view text);

}  // namespace kovo
