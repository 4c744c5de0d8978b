#include "search/fuzzy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using kovo::search::fuzzy_score;

char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool separator(char32_t c) { return c == '/' || c == '-' || c == '_' || c == '.' || c == ' '; }

// The score by its definition, over every way of placing the query in the path: per character 16, 6
// more in the last segment; a word start adds 28 after "/" (or at the start), 20 after another
// separator or at a lower-to-upper change; a character right after the previous one adds
// max(24, its word start); each character skipped between two placed ones costs 1.
std::optional<int> reference(std::u32string_view query, std::u32string_view path)
{
    // A folder's final "/" does not start its last segment.
    std::size_t last_slash = path.find_last_of(U'/', path.size() >= 2 ? path.size() - 2 : 0);
    auto base = [&](std::size_t i) { return 16 + (last_slash == std::u32string_view::npos || i > last_slash ? 6 : 0); };
    auto start = [&](std::size_t i) {
        char32_t before = i == 0 ? U'/' : path[i - 1];
        if (before == '/') return 28;
        if (separator(before) || (before >= 'a' && before <= 'z' && path[i] >= 'A' && path[i] <= 'Z')) return 20;
        return 0;
    };
    std::optional<int> best;
    auto place = [&](auto& self, std::size_t q, std::size_t from, std::optional<std::size_t> previous, int score) -> void {
        if (q == query.size()) {
            best = std::max(best.value_or(score), score);
            return;
        }
        for (std::size_t i = from; i < path.size(); ++i) {
            if (lower(path[i]) != query[q]) continue;
            int gain = base(i) + start(i);
            if (previous && *previous + 1 == i) gain = base(i) + std::max(24, start(i));
            else if (previous) gain -= static_cast<int>(i - *previous - 1);
            self(self, q + 1, i + 1, i, score + gain);
        }
    };
    place(place, 0, 0, std::nullopt, 0);
    return best;
}

std::string utf8(std::u32string_view text)
{
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) out += static_cast<char>(c);
        else out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
}

// The score table is filled only where each query character can be placed; on random short paths it
// must give what trying every placement gives, and the character bits must never refuse a match.
TEST(Fuzzy, ScoresAsEveryPlacementTriedWould)
{
    std::mt19937 rng(29);
    const std::u32string path_chars = U"aAbB/-_.x\u00e9";
    const std::u32string query_chars = U"ab/x\u00e9";
    for (int round = 0; round < 3000; ++round) {
        std::u32string path, query;
        for (int n = rng() % 15; n > 0; --n) path += path_chars[rng() % path_chars.size()];
        for (int n = 1 + rng() % 4; n > 0; --n) query += query_chars[rng() % query_chars.size()];
        SCOPED_TRACE(utf8(query) + " in " + utf8(path));
        auto score = fuzzy_score(query, utf8(path));
        EXPECT_EQ(score, reference(query, path));
        if (score) {
            EXPECT_EQ(kovo::search::query_chars(query) & ~kovo::search::path_chars(utf8(path)), 0u);
        }
    }
}

}  // namespace
