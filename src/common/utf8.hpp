#pragma once
// UTF-8 validation with the position and length of the first bad sequence, and lossy display.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovo {

struct Utf8Error {
    std::size_t valid_up_to;              // bytes before the bad sequence
    std::optional<std::size_t> error_len;  // its length (1-3); none when the text ends inside a sequence
};

std::optional<Utf8Error> check_utf8(std::string_view text);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

// Every maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace kovo
