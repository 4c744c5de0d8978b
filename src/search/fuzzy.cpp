#include "search/fuzzy.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace kovo::search {

namespace {

constexpr int none = std::numeric_limits<int>::min() / 2;
constexpr int per_char = 16;
constexpr int consecutive = 24;
constexpr int word_start = 20;
constexpr int segment_start = 28;
constexpr int last_segment = 6;
constexpr int per_skipped = 1;
constexpr std::size_t max_query = 64;   // characters compared; the rest of a longer query is ignored
constexpr std::size_t max_path = 1024;  // characters of a path compared

// Decodes one UTF-8 character at `at` (the text is valid UTF-8: names are checked before).
char32_t decode(std::string_view text, std::size_t& at)
{
    auto c = static_cast<unsigned char>(text[at++]);
    if (c < 0x80) return c;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> more);
    while (more-- > 0 && at < text.size()) cp = (cp << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    return cp;
}

char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool is_separator(char32_t c) { return c == '/' || c == '-' || c == '_' || c == '.' || c == ' '; }

struct PathChar {
    char32_t folded;
    int base;   // for a query character matched here
    int start;  // more when it starts a word, unless it continues a run (which counts as much or more)
};

}  // namespace

std::u32string fold_query(std::string_view query)
{
    std::u32string out;
    for (std::size_t at = 0; at < query.size() && out.size() < max_query;) {
        char32_t c = decode(query, at);
        if (c != ' ') out += fold(c);
    }
    return out;
}

std::uint64_t char_bits(char32_t c)
{
    return std::uint64_t(1) << (c < 0x80 ? fold(c) & 63 : 63);
}

std::uint64_t path_chars(std::string_view path)
{
    std::uint64_t bits = 0;
    for (char c : path) bits |= char_bits(static_cast<unsigned char>(c));
    return bits;
}

std::uint64_t query_chars(std::u32string_view query)
{
    std::uint64_t bits = 0;
    for (char32_t c : query) bits |= char_bits(c);
    return bits;
}

std::optional<int> fuzzy_score(std::u32string_view query, std::string_view path)
{
    if (query.empty()) return std::nullopt;
    // Cheapest refusal first, on the bytes: the query's ASCII characters must appear in order.
    std::size_t at_byte = 0;
    for (char32_t c : query) {
        if (c >= 0x80) continue;
        while (at_byte < path.size() && fold(static_cast<unsigned char>(path[at_byte])) != c) ++at_byte;
        if (at_byte == path.size()) return std::nullopt;
        ++at_byte;
    }
    thread_local std::vector<PathChar> chars;
    chars.clear();
    std::size_t last_slash = path.find_last_of('/', path.size() >= 2 ? path.size() - 2 : 0);
    char32_t before = '/';
    for (std::size_t at = 0; at < path.size() && chars.size() < max_path;) {
        bool in_last = last_slash == std::string_view::npos || at > last_slash;
        auto byte = static_cast<unsigned char>(path[at]);
        char32_t c = byte < 0x80 ? (++at, byte) : decode(path, at);
        int start = 0;
        if (before == '/') start = segment_start;
        else if (is_separator(before) || (before >= 'a' && before <= 'z' && c >= 'A' && c <= 'Z')) start = word_start;
        chars.push_back(PathChar{fold(c), per_char + (in_last ? last_segment : 0), start});
        before = c;
    }
    // Query character q can only be matched from its earliest place in order (first[q]) to its latest
    // (last[q]): the score table is filled in that band alone.
    std::size_t n = chars.size(), m = query.size();
    thread_local std::vector<std::size_t> first, last;
    first.assign(m, 0);
    last.assign(m, 0);
    for (std::size_t i = 0, q = 0; q < m; ++i) {
        if (i == n) return std::nullopt;  // not a subsequence (a character outside ASCII missing)
        if (chars[i].folded == query[q]) first[q++] = i;
    }
    for (std::size_t i = n, q = m; q > 0;)
        if (chars[--i].folded == query[q - 1]) last[--q] = i;

    // best[i]: the best score with the current query character matched at path character i (valid in
    // the current band only).
    thread_local std::vector<int> prev, best;
    prev.resize(n);
    best.resize(n);
    for (std::size_t i = first[0]; i <= last[0]; ++i)
        best[i] = chars[i].folded == query[0] ? chars[i].base + chars[i].start : none;
    for (std::size_t q = 1; q < m; ++q) {
        std::swap(prev, best);
        std::size_t lo = first[q - 1], hi = last[q - 1];  // where prev holds scores
        int gapped = none;  // the best of prev[k] less the characters skipped after k, k <= i - 2
        for (std::size_t i = lo + 1; i <= last[q]; ++i) {
            int before_i = i - 1 <= hi ? prev[i - 1] : none;
            int from = gapped > none ? gapped + chars[i].start : none;
            if (before_i > none) from = std::max(from, before_i + std::max(consecutive, chars[i].start));
            best[i] = i >= first[q] && chars[i].folded == query[q] && from > none ? from + chars[i].base : none;
            gapped = std::max(gapped > none ? gapped - per_skipped : none, before_i > none ? before_i - per_skipped : none);
        }
    }
    int top = none;
    for (std::size_t i = first[m - 1]; i <= last[m - 1]; ++i) top = std::max(top, best[i]);
    if (top <= none) return std::nullopt;
    return top;
}

}  // namespace kovo::search
