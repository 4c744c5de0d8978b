#pragma once
// Text for the JSON answers of the editor's APIs.

#include "common/message.hpp"

#include <string>
#include <string_view>

namespace kovo::fileapi {

// The text's characters for a JSON string, without the quotes; runs without escapes go whole.
void append_json_chars(std::string& out, std::string_view text);

// The answer carrying a whole JSON body; never cached, as it tells how things are now.
Response json_answer(std::string body);

}  // namespace kovo::fileapi
