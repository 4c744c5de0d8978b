#include "search/matcher.hpp"

#include <string.h>  // memmem

#include <cstdint>
#include <cstring>

namespace kovo::search {

namespace {

// A word character, as Unicode-aware tools count it: letters, marks, decimal digits, connectors ("_").
constexpr std::string_view not_word = "[^\\pL\\pM\\p{Nd}\\p{Pc}]";

RE2::Options options_for(const Query& query)
{
    RE2::Options options;
    options.set_case_sensitive(query.match_case);
    options.set_never_nl(true);  // a match never spans lines, whatever the expression says
    options.set_log_errors(false);
    options.set_max_mem(std::int64_t(64) << 20);
    return options;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The longest stretch of a fixed string whose bytes every match holds as they are (in ASCII lower
// case when folding): all of it with letter case; without, ASCII only and no "k" or "s", whose case
// variants include KELVIN SIGN and LONG S.
std::string needle_of(const Query& query)
{
    if (query.match_case) return query.text;
    std::string best, run;
    for (char c : query.text) {
        char lower = ascii_lower(c);
        if (static_cast<unsigned char>(c) < 0x80 && lower != 'k' && lower != 's') {
            run += lower;
            if (run.size() > best.size()) best = run;
        } else {
            run.clear();
        }
    }
    return best;
}

}  // namespace

Result<Matcher, std::string> Matcher::make(const Query& query)
{
    if (query.text.empty()) return std::string("The search text is empty");
    if (query.text.find('\n') != std::string::npos) return std::string("The search text holds a line break");
    RE2::Options options = options_for(query);
    std::string inner = query.regex ? query.text : RE2::QuoteMeta(query.text);
    if (query.regex) {
        // Checked alone first: wrapped, an unbalanced ")" could pair with the wrapping.
        RE2 alone(inner, options);
        if (!alone.ok()) return "Bad regular expression: " + alone.error();
    }
    std::string pattern = "(?m)";
    if (query.word) {
        pattern.append("(?:^|").append(not_word).append(")(").append(inner).append(")(?:$|").append(not_word).append(")");
    } else {
        pattern.append("(?:").append(inner).append(")");
    }
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) return "Bad regular expression: " + re->error();
    Matcher matcher(std::move(re), query.word);
    if (!query.regex) {
        matcher.needle_ = needle_of(query);
        matcher.fold_ = !query.match_case;
    }
    return matcher;
}

std::string_view Matcher::haystack(std::string_view text) const
{
    if (needle_.empty() || !fold_) return text;
    thread_local std::string folded;
    folded.resize(text.size());
    std::size_t i = 0;
    // Eight bytes at a time: 0x20 added to each byte from "A" to "Z" (bytes of 0x80 and above untouched).
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        std::uint64_t low7 = x & ~highs;
        std::uint64_t from_a = low7 + ones * (0x80 - 'A');      // high bit: at least "A"
        std::uint64_t past_z = low7 + ones * (0x80 - 'Z' - 1);  // high bit: past "Z"
        x |= (from_a & ~past_z & ~x & highs) >> 2;
        std::memcpy(folded.data() + i, &x, 8);
    }
    for (; i < text.size(); ++i) folded[i] = ascii_lower(text[i]);
    return folded;
}

bool Matcher::find(std::string_view text, std::string_view hay, std::size_t from, std::size_t& start,
                   std::size_t& end) const
{
    if (!needle_.empty()) {
        // RE2 starts at the line of the needle's next place: no line before it can match.
        const void* at = ::memmem(hay.data() + from, hay.size() - from, needle_.data(), needle_.size());
        if (!at) return false;
        std::size_t place = static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
        std::size_t line = place == 0 ? std::string_view::npos : text.rfind('\n', place - 1);
        from = std::max(from, line == std::string_view::npos ? 0 : line + 1);
    }
    re2::StringPiece groups[2];
    int wanted = word_ ? 2 : 1;
    if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, groups, wanted))
        return false;
    const re2::StringPiece& match = groups[wanted - 1];
    start = static_cast<std::size_t>(match.data() - text.data());
    end = start + match.size();
    return true;
}

}  // namespace kovo::search
