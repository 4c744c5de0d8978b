#pragma once
// Small text helpers for header values and other protocol text, shared by every layer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kovo {

// Without the spaces and tabs around it (optional whitespace, RFC 9110 §5.6.3).
std::string_view trim(std::string_view text);

// Digits only, no sign and no blanks, within 64 bits; none otherwise (also for the empty text).
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// Visible ASCII, spaces and tabs only: a field value without control bytes or obs-text.
bool is_visible_text(std::string_view text);

// Equal but for the letter case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace kovo
