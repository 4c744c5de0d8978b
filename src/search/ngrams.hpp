#pragma once
// What the index keeps of a file's text: the set of its three- and four-byte sequences (grams) as a
// Bloom filter of one hash, sized to 1.625 bits per distinct gram. Trigrams alone say little of
// prose (most files hold every trigram of a common phrase); four bytes say much more, but alone they
// would leave three-byte queries unnarrowed. A text has about 1.8 times as many distinct four-byte
// grams as three-byte ones, so the filter costs about half a byte per distinct trigram. Bytes are
// taken with ASCII letters in lower case, so one filter serves searches with and without letter case.

#include "search/matcher.hpp"

#include <re2/filtered_re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kovo::search {

class GramFilter {
public:
    explicit GramFilter(std::string_view text);

    // Whether the text may hold every gram of `wanted` (from query_grams()).
    bool may_hold(const std::vector<std::uint32_t>& wanted) const;

    std::size_t bytes() const { return words_.size() * sizeof(std::uint64_t); }

private:
    std::vector<std::uint64_t> words_;
};

// The grams every line matching `query` holds; empty when nothing can be said (a regular expression,
// a text shorter than three bytes). Without `match_case`, only grams of ASCII characters are used: "É" has
// the variant "é" (the filter holds "s" and "k" also for LONG S and KELVIN SIGN).
std::vector<std::uint32_t> query_grams(const Query& query);

// Which filters may belong to a file with a line matching the query: all of a fixed string's grams;
// for a regular expression, RE2's prefilter (the strings some of which any match holds, as a formula)
// with each string's grams standing for it.
class Narrowing {
public:
    explicit Narrowing(const Query& query);
    // Whether every file may match: then the index has nothing to offer.
    bool says_nothing() const { return !prefilter_ && grams_.empty(); }
    bool may_match(const GramFilter& filter) const;

private:
    std::vector<std::uint32_t> grams_;
    std::shared_ptr<re2::FilteredRE2> prefilter_;
    std::vector<std::vector<std::uint32_t>> atoms_;  // the grams of each of the prefilter's strings
};

}  // namespace kovo::search
