#pragma once
// What a text search looks for, as one RE2 expression that never crosses a line: a fixed string or a
// regular expression, ignoring letter case unless asked (Unicode simple case folding), optionally only
// as a whole word (no letter, digit or "_" right before or after it).

#include "common/result.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kovo::search {

struct Query {
    std::string text;
    bool match_case = false;
    bool word = false;
    bool regex = false;
};

// One line holding a match: the first match's byte span within the line (without its "\n").
struct LineMatch {
    std::size_t number = 0;  // from 1
    std::string_view line;   // a trailing "\r" left out
    std::size_t start = 0, end = 0;
};

class Matcher {
public:
    // The reason when the query cannot be searched for (an empty one, a bad regular expression).
    static Result<Matcher, std::string> make(const Query& query);

    // Calls found(const LineMatch&) for each line of `text` with a match, in order, until it returns false.
    template <class Found>
    void each_line(std::string_view text, Found found) const;

private:
    explicit Matcher(std::unique_ptr<RE2> re, bool word) : re_(std::move(re)), word_(word) {}
    // What find() looks for needle_ in: the text itself, or (when folding) the text in ASCII lower
    // case, in a buffer of the calling thread's.
    std::string_view haystack(std::string_view text) const;
    // The first match at or after `from`, as the span of the query itself; false when none.
    bool find(std::string_view text, std::string_view hay, std::size_t from, std::size_t& start,
              std::size_t& end) const;

    std::shared_ptr<const RE2> re_;
    bool word_ = false;
    // Bytes that every match of a fixed string holds (in ASCII lower case when folding): a line
    // without them is not given to RE2, which would read it byte by byte. Empty when none are known.
    std::string needle_;
    bool fold_ = false;
};

template <class Found>
void Matcher::each_line(std::string_view text, Found found) const
{
    std::size_t from = 0, counted = 0, number = 1;
    std::size_t start = 0, end = 0;
    std::string_view hay = haystack(text);
    while (from <= text.size() && find(text, hay, from, start, end)) {
        std::size_t line_start = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        // Past the last "\n" there is no line (an empty file has none).
        if (line_start == text.size()) return;
        std::size_t line_end = text.find('\n', start);
        if (line_end == std::string_view::npos) line_end = text.size();
        for (const char* at = text.data() + counted; at < text.data() + line_start; ++number) {
            at = static_cast<const char*>(std::memchr(at, '\n', text.data() + line_start - at));
            if (!at) break;
            ++at;
        }
        counted = line_start;
        std::string_view line = text.substr(line_start, line_end - line_start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A match may end, or be an empty one, after a final "\r".
        LineMatch match{number, line, std::min(start - line_start, line.size()), std::min(end - line_start, line.size())};
        if (!found(match)) return;
        from = line_end + 1;
    }
}

}  // namespace kovo::search
