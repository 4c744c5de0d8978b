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

// The same check over text that arrives in pieces, holding only an unfinished sequence between them.
// Positions count from the first byte of the first piece.
class Utf8Check {
public:
    void add(std::string_view piece);
    // The first error of everything added; call once all pieces are in.
    std::optional<Utf8Error> finish() const;

private:
    std::size_t checked_ = 0;  // bytes before `open_`
    std::string open_;         // an unfinished sequence at the end of the last piece (at most 3 bytes)
    std::optional<Utf8Error> error_;
};

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

// Every maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace kovo
