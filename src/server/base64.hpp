#pragma once
// Strict base64 (RFC 4648 §4): standard alphabet, canonical padding, zero leftover bits, nothing else.

#include <optional>
#include <string>
#include <string_view>

namespace kovo {

std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kovo
