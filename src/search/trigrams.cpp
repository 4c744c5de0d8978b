#include "search/trigrams.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace kovo::search {

namespace {

// Bits per distinct trigram, in quarters: with two hashes, about one missing trigram in eight is
// let through.
constexpr std::size_t quarter_bits_per_trigram = 19;
constexpr std::size_t min_bits = 512;  // 64 bytes

std::uint8_t fold(char c)
{
    auto b = static_cast<std::uint8_t>(c);
    return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
}

std::uint32_t trigram_at(std::string_view text, std::size_t i)
{
    return std::uint32_t(fold(text[i])) << 16 | std::uint32_t(fold(text[i + 1])) << 8 | fold(text[i + 2]);
}

// A trigram's two bits among `bits`.
std::size_t first_bit(std::uint32_t trigram, std::size_t bits)
{
    return static_cast<std::size_t>((std::uint64_t(trigram * 0x9E3779B1u) * bits) >> 32);
}
std::size_t second_bit(std::uint32_t trigram, std::size_t bits)
{
    return static_cast<std::size_t>((std::uint64_t((trigram ^ 0x5BD1E995u) * 0x85EBCA6Bu) * bits) >> 32);
}

// Every trigram's seen-bit over all 2^24 of them, per thread, cleared again after each text.
struct Seen {
    std::unique_ptr<std::uint64_t[]> bits = std::make_unique<std::uint64_t[]>((1u << 24) / 64);
    bool test_and_set(std::uint32_t t)
    {
        std::uint64_t mask = std::uint64_t(1) << (t % 64);
        bool was = bits[t / 64] & mask;
        bits[t / 64] |= mask;
        return was;
    }
    void clear(std::uint32_t t) { bits[t / 64] &= ~(std::uint64_t(1) << (t % 64)); }
};

// The two characters outside ASCII whose case variants are ASCII letters: LONG S (s, S) and KELVIN
// SIGN (k, K). A text holding them is also taken with them written as those letters, so that a query
// may use the trigrams of "s" and "k" like any other.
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

std::vector<std::uint32_t> trigrams_of(std::string_view text, bool (*usable)(char))
{
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 3 <= text.size(); ++i)
        if (!usable || (usable(text[i]) && usable(text[i + 1]) && usable(text[i + 2]))) out.push_back(trigram_at(text, i));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

TrigramFilter::TrigramFilter(std::string_view text)
{
    thread_local Seen seen;
    std::string variants;
    if (text.find(long_s) != std::string_view::npos || text.find(kelvin) != std::string_view::npos)
        variants = with_ascii_variants(text);
    const std::string_view streams[] = {text, variants};
    std::size_t distinct = 0;
    for (std::string_view stream : streams)
        for (std::size_t i = 0; i + 3 <= stream.size(); ++i) distinct += !seen.test_and_set(trigram_at(stream, i));
    words_.assign((std::max(min_bits, distinct * quarter_bits_per_trigram / 4) + 63) / 64, 0);
    std::size_t bits = words_.size() * 64;
    for (std::string_view stream : streams) {
        for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
            std::uint32_t t = trigram_at(stream, i);
            seen.clear(t);
            for (std::size_t bit : {first_bit(t, bits), second_bit(t, bits)})
                words_[bit / 64] |= std::uint64_t(1) << (bit % 64);
        }
    }
}

bool TrigramFilter::may_hold(const std::vector<std::uint32_t>& wanted) const
{
    std::size_t bits = words_.size() * 64;
    auto has = [this](std::size_t bit) { return (words_[bit / 64] >> (bit % 64)) & 1; };
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](std::uint32_t t) { return has(first_bit(t, bits)) && has(second_bit(t, bits)); });
}

std::vector<std::uint32_t> query_trigrams(const Query& query)
{
    if (query.regex) return {};
    return trigrams_of(query.text, query.match_case ? nullptr : case_stable);
}

Narrowing::Narrowing(const Query& query) : trigrams_(query_trigrams(query))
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
    for (const std::string& atom : atoms) atoms_.push_back(trigrams_of(atom, lower_stable));
    prefilter_ = std::move(prefilter);
}

bool Narrowing::may_match(const TrigramFilter& filter) const
{
    if (!prefilter_) return filter.may_hold(trigrams_);
    std::vector<int> present;
    for (std::size_t i = 0; i < atoms_.size(); ++i)
        if (filter.may_hold(atoms_[i])) present.push_back(static_cast<int>(i));
    std::vector<int> potential;
    prefilter_->AllPotentials(present, &potential);
    return !potential.empty();
}

}  // namespace kovo::search
