/*
 * Works in place on the caller's characters, without allocating or consulting the locale.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>

namespace kovo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so "12a" gives 12 with `end` short of the text's
    // end; a value past 64 bits sets `ec`.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_visible_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool iequals(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        // The bit is added for A-Z alone, so '@' (0x40) and '`' (0x60) stay different.
        return (x | 0x20 * (x >= 'A' && x <= 'Z')) == (y | 0x20 * (y >= 'A' && y <= 'Z'));
    });
}

}  // namespace kovo
