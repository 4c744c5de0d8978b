#pragma once
// Ranking paths by a fuzzy match of a query, for quick open: the query's characters must appear in the
// path in order; runs of consecutive characters and characters at the start of a word (after "/", "-",
// "_", ".", a space, or a lower-case letter before an upper-case one) count most, skipped characters
// count against, and a match in the last segment counts a little more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovo::search {

// The query as matched: code points, ASCII letters in lower case, spaces left out.
std::u32string fold_query(std::string_view query);

// Which characters a path or a query holds, as bits (ASCII letters folded; one bit stands for several
// characters): a path can only match a query whose bits it holds all of.
std::uint64_t path_chars(std::string_view path);
std::uint64_t query_chars(std::u32string_view query);

// The best score of `path` for the folded query, higher is better; none when it does not match.
std::optional<int> fuzzy_score(std::u32string_view query, std::string_view path);

}  // namespace kovo::search
