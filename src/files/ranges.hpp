#pragma once
// Byte-range headers: "Range" for reading (RFC 9110 §14.1.2), "Content-Range" on PUT and "x-update-range"
// on PATCH for partial writes. Pure text to numbers; no file access.

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kovo::files {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};

// The ranges a "Range" value selects from a file of `size` bytes, in request order, cut at the end.
// Unparsable parts and suffixes longer than the file are dropped. No ranges and satisfiable: the whole file.
struct RangeSelection {
    std::vector<ByteRange> ranges;
    bool satisfiable = true;
};
RangeSelection select_ranges(std::string_view value, std::uint64_t size);

// "bytes first-last/total" with total a number or "*"; none unless the unit is "bytes" and last >= first.
std::optional<ByteRange> parse_content_range(std::string_view value);

// The "x-update-range" forms: append, bytes=first-last, bytes=first-, bytes=-n.
struct UpdateRange {
    enum class Form { append, span, from, suffix };
    Form form = Form::append;
    std::uint64_t first = 0;  // span, from; n for suffix
    std::uint64_t last = 0;   // span
};
std::optional<UpdateRange> parse_update_range(std::string_view value);

// Where the partial write of `body_length` bytes starts in a file of `current_size`; closing 416 when the
// range does not fit the body or the file.
Result<std::uint64_t> update_offset(const UpdateRange& range, std::uint64_t body_length, std::uint64_t current_size);

}  // namespace kovo::files
