#pragma once
// What the index keeps of a file's text: the set of its three-byte sequences (trigrams) as a Bloom
// filter of two hashes, sized to 4.75 bits per distinct trigram, so a query's trigrams rule out most
// files that cannot hold it (about seven in eight where a trigram is missing) while the filter costs
// under six tenths of a byte per distinct trigram. Bytes are taken with ASCII letters in lower case, so
// one filter serves searches with and without letter case.

#include "search/matcher.hpp"

#include <re2/filtered_re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kovo::search {

class TrigramFilter {
public:
    explicit TrigramFilter(std::string_view text);

    // Whether the text may hold every trigram of `wanted` (from query_trigrams()).
    bool may_hold(const std::vector<std::uint32_t>& wanted) const;

    std::size_t bytes() const { return words_.size() * sizeof(std::uint64_t); }

private:
    std::vector<std::uint64_t> words_;
};

// The trigrams every line matching `query` holds; empty when nothing can be said (a regular
// expression, a text shorter than three bytes). Without `match_case`, only trigrams of ASCII characters
// are used: "É" has the variant "é" (the filter holds "s" and "k" also for LONG S and KELVIN SIGN).
std::vector<std::uint32_t> query_trigrams(const Query& query);

// Which filters may belong to a file with a line matching the query: all of a fixed string's trigrams;
// for a regular expression, RE2's prefilter (the strings some of which any match holds, as a formula)
// with each string's trigrams standing for it.
class Narrowing {
public:
    explicit Narrowing(const Query& query);
    // Whether every file may match: then the index has nothing to offer.
    bool says_nothing() const { return !prefilter_ && trigrams_.empty(); }
    bool may_match(const TrigramFilter& filter) const;

private:
    std::vector<std::uint32_t> trigrams_;
    std::shared_ptr<re2::FilteredRE2> prefilter_;
    std::vector<std::vector<std::uint32_t>> atoms_;  // the trigrams of each of the prefilter's strings
};

}  // namespace kovo::search
