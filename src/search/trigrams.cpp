#include "search/trigrams.hpp"

#include <algorithm>
#include <bit>
#include <memory>

namespace kovo::search {

namespace {

constexpr unsigned min_bits_log = 9;   // 64 bytes
constexpr unsigned max_bits_log = 26;  // 8 MiB, for the largest text searched

std::uint8_t fold(char c)
{
    auto b = static_cast<std::uint8_t>(c);
    return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
}

std::uint32_t trigram_at(std::string_view text, std::size_t i)
{
    return std::uint32_t(fold(text[i])) << 16 | std::uint32_t(fold(text[i + 1])) << 8 | fold(text[i + 2]);
}

std::uint32_t hash(std::uint32_t trigram) { return trigram * 0x9E3779B1u; }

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

bool case_stable(char c)
{
    auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80) return false;
    char lower = static_cast<char>(fold(c));
    return lower != 'k' && lower != 's';
}

}  // namespace

TrigramFilter::TrigramFilter(std::string_view text)
{
    thread_local Seen seen;
    std::size_t distinct = 0;
    std::size_t n = text.size() >= 3 ? text.size() - 2 : 0;
    for (std::size_t i = 0; i < n; ++i) distinct += !seen.test_and_set(trigram_at(text, i));
    unsigned bits_log = std::clamp<unsigned>(std::bit_width(distinct * 4), min_bits_log, max_bits_log);
    shift_ = 32 - bits_log;
    words_.assign((std::size_t(1) << bits_log) / 64, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t t = trigram_at(text, i);
        seen.clear(t);
        std::uint32_t bit = hash(t) >> shift_;
        words_[bit / 64] |= std::uint64_t(1) << (bit % 64);
    }
}

bool TrigramFilter::may_hold(const std::vector<std::uint32_t>& wanted) const
{
    return std::all_of(wanted.begin(), wanted.end(), [this](std::uint32_t t) {
        std::uint32_t bit = hash(t) >> shift_;
        return (words_[bit / 64] >> (bit % 64)) & 1;
    });
}

std::vector<std::uint32_t> query_trigrams(const Query& query)
{
    std::vector<std::uint32_t> out;
    if (query.regex) return out;
    std::string_view text = query.text;
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if (!query.match_case && !(case_stable(text[i]) && case_stable(text[i + 1]) && case_stable(text[i + 2])))
            continue;
        out.push_back(trigram_at(text, i));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace kovo::search
