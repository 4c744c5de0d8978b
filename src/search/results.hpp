#pragma once
// The lines of a text search's answer (application/x-ndjson): one object per matching line, then a
// last one saying how it ended.

#include "search/matcher.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kovo::search {

// Longest line text sent, in characters: a longer line is cut around its match.
inline constexpr std::size_t max_line_chars = 300;

// {"path","line","column","text","match"}: `column` counts characters of the whole line from 1 to the
// match; `text` is the line, cut to max_line_chars around the match when longer; `match` is [start,
// end) of the match within `text`, in characters (cut at the text's end when the match is longer).
void append_line(std::string& out, std::string_view path, const LineMatch& match);

struct Totals {
    std::size_t files = 0;  // with at least one line sent
    std::size_t lines = 0;
    bool truncated = false;  // stopped at the limit with more lines to send
};
// {"done":true,"files","lines","truncated"}
void append_done(std::string& out, const Totals& totals);

}  // namespace kovo::search
