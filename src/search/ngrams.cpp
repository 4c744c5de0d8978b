#include "search/ngrams.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string>

namespace kovo::search {

namespace {

// Bits per distinct gram, in eighths: with one hash, nearly half of the missing grams are let through,
// but a query's three- and four-byte grams together still rule out more files than exact sets of
// trigrams would, at the same memory.
constexpr std::size_t eighth_bits_per_gram = 13;
constexpr std::size_t min_bits = 512;  // 64 bytes

std::uint8_t fold(char c)
{
    auto b = static_cast<std::uint8_t>(c);
    return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
}

// Calls with(key) for each gram of `text`, its three-byte ones marked by a top byte 0xFF (which UTF-8
// text never holds, so they stay apart from the four-byte ones).
template <class With>
void each_gram(std::string_view text, With with)
{
    std::uint32_t last = 0;  // the bytes up to i, folded, four at most
    for (std::size_t i = 0; i < text.size(); ++i) {
        last = last << 8 | fold(text[i]);
        if (i >= 2) with(0xFF000000u | (last & 0xFFFFFFu));
        if (i >= 3) with(last);
    }
}

std::uint32_t hash(std::uint32_t gram) { return gram * 0x9E3779B1u; }

// A hash's place among `bits`.
std::size_t bit_of(std::uint32_t hash, std::size_t bits)
{
    return static_cast<std::size_t>((std::uint64_t(hash) * bits) >> 32);
}

// About how many distinct grams the streams hold (linear counting over a bitmap of this thread's
// at least twice as large as their grams, within a few percent), to size the filter by.
std::size_t distinct_grams(const std::string_view (&streams)[2])
{
    std::size_t grams = 0;
    for (std::string_view stream : streams) grams += 2 * stream.size();
    unsigned log = std::clamp<unsigned>(std::bit_width(grams * 2), 10, 25);
    thread_local std::vector<std::uint64_t> seen;
    seen.assign((std::size_t(1) << log) / 64, 0);
    for (std::string_view stream : streams)
        each_gram(stream, [&](std::uint32_t g) {
            std::uint32_t slot = hash(g) >> (32 - log);
            seen[slot / 64] |= std::uint64_t(1) << (slot % 64);
        });
    std::size_t set = 0;
    for (std::uint64_t word : seen) set += std::popcount(word);
    double m = double(std::size_t(1) << log);
    if (set == seen.size() * 64) return grams;
    return std::min(grams, static_cast<std::size_t>(-m * std::log1p(-double(set) / m) + 1));
}

// The two characters outside ASCII whose case variants are ASCII letters: LONG S (s, S) and KELVIN
// SIGN (k, K). A text holding them is also taken with them written as those letters, so that a query
// may use the grams of "s" and "k" like any other.
constexpr std::string_view long_s = "\xC5\xBF";
constexpr std::string_view kelvin = "\xE2\x84\xAA";

std::string with_ascii_variants(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 2) == long_s) {
            out += 's';
            i += 2;
        } else if (text.substr(i, 3) == kelvin) {
            out += 'k';
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool case_stable(char c) { return static_cast<std::uint8_t>(c) < 0x80; }

// The same for the prefilter's strings, which RE2 writes in lower case by Unicode's mapping, where
// U+0130 (capital I with dot) becomes "i" too.
bool lower_stable(char c) { return case_stable(c) && fold(c) != 'i'; }

// The grams of the stretches of `text` whose characters are all usable.
std::vector<std::uint32_t> grams_of(std::string_view text, bool (*usable)(char))
{
    std::vector<std::uint32_t> out;
    auto add = [&out](std::uint32_t g) { out.push_back(g); };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && (!usable || usable(text[end]))) ++end;
        each_gram(text.substr(i, end - i), add);
        i = end + 1;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

GramFilter::GramFilter(std::string_view text)
{
    std::string variants;
    if (text.find(long_s) != std::string_view::npos || text.find(kelvin) != std::string_view::npos)
        variants = with_ascii_variants(text);
    const std::string_view streams[] = {text, variants};
    words_.assign((std::max(min_bits, distinct_grams(streams) * eighth_bits_per_gram / 8) + 63) / 64, 0);
    std::size_t bits = words_.size() * 64;
    for (std::string_view stream : streams)
        each_gram(stream, [&](std::uint32_t g) {
            std::size_t bit = bit_of(hash(g), bits);
            words_[bit / 64] |= std::uint64_t(1) << (bit % 64);
        });
}

bool GramFilter::may_hold(const std::vector<std::uint32_t>& wanted) const
{
    std::size_t bits = words_.size() * 64;
    auto has = [this](std::size_t bit) { return (words_[bit / 64] >> (bit % 64)) & 1; };
    return std::all_of(wanted.begin(), wanted.end(), [&](std::uint32_t g) { return has(bit_of(hash(g), bits)); });
}

std::vector<std::uint32_t> query_grams(const Query& query)
{
    if (query.regex) return {};
    return grams_of(query.text, query.match_case ? nullptr : case_stable);
}

Narrowing::Narrowing(const Query& query) : grams_(query_grams(query))
{
    if (!query.regex) return;
    auto prefilter = std::make_shared<re2::FilteredRE2>(3);
    RE2::Options options;
    options.set_case_sensitive(query.match_case);
    options.set_never_nl(true);
    options.set_log_errors(false);
    int id = 0;
    if (prefilter->Add(query.text, options, &id) != RE2::NoError) return;
    std::vector<std::string> atoms;
    prefilter->Compile(&atoms);
    // Without strings the expression is unfiltered: any file may match.
    if (atoms.empty()) return;
    for (const std::string& atom : atoms) atoms_.push_back(grams_of(atom, lower_stable));
    prefilter_ = std::move(prefilter);
}

bool Narrowing::may_match(const GramFilter& filter) const
{
    if (!prefilter_) return filter.may_hold(grams_);
    std::vector<int> present;
    for (std::size_t i = 0; i < atoms_.size(); ++i)
        if (filter.may_hold(atoms_[i])) present.push_back(static_cast<int>(i));
    std::vector<int> potential;
    prefilter_->AllPotentials(present, &potential);
    return !potential.empty();
}

}  // namespace kovo::search
