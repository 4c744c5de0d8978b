#include "search/matcher.hpp"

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
    return Matcher(std::move(re), query.word);
}

bool Matcher::find(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end) const
{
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
