// Which kept versions go: thinning by age per file, large files, then the size cap across all files.
#include "storage/version_store.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

namespace kovo::storage {

namespace {

constexpr std::int64_t hour = 3600'000'000'000;
constexpr std::int64_t day = 24 * hour;

// The bucket a version of this age shares with others of which only the newest stays; none: it goes.
// Every version of the last day has a bucket of its own.
std::optional<std::pair<int, std::int64_t>> bucket_of(const Aged& v, std::int64_t now, std::size_t own)
{
    std::int64_t age = now - v.time;
    if (age <= day) return std::pair<int, std::int64_t>{0, static_cast<std::int64_t>(own)};
    if (age <= 7 * day) return std::pair<int, std::int64_t>{1, v.time / hour};
    if (age <= 90 * day) return std::pair<int, std::int64_t>{2, v.time / day};
    return std::nullopt;
}

}  // namespace

std::vector<std::size_t> versions_to_drop(const std::vector<Aged>& all, std::int64_t now, const Retention& retention)
{
    // Newest first within each file, files apart.
    std::vector<std::size_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&all](std::size_t a, std::size_t b) {
        if (all[a].file != all[b].file) return all[a].file < all[b].file;
        return all[a].time != all[b].time ? all[a].time > all[b].time : a > b;
    });
    std::vector<std::size_t> dropped;
    std::vector<std::size_t> kept;    // the survivors of the thinning but each file's newest
    std::vector<std::size_t> newest;  // each file's newest survivor
    std::uint64_t total = 0;
    std::set<std::pair<int, std::int64_t>> taken;
    bool large_seen = false;
    for (std::size_t i = 0, in_file = 0; i < order.size(); ++i, ++in_file) {
        const Aged& v = all[order[i]];
        if (i == 0 || all[order[i - 1]].file != v.file) {
            taken.clear();
            large_seen = false;
            in_file = 0;
        }
        auto bucket = bucket_of(v, now, in_file);
        bool large = v.size > retention.large_file;
        if (!bucket || !taken.insert(*bucket).second || (large && large_seen)) {
            dropped.push_back(order[i]);
            continue;
        }
        large_seen = large_seen || large;
        total += v.size;
        (taken.size() == 1 ? newest : kept).push_back(order[i]);
    }
    auto oldest_first = [&all](std::size_t a, std::size_t b) {
        return all[a].time != all[b].time ? all[a].time < all[b].time : a < b;
    };
    std::sort(kept.begin(), kept.end(), oldest_first);
    std::sort(newest.begin(), newest.end(), oldest_first);
    for (const auto* group : {&kept, &newest})
        for (std::size_t i : *group) {
            if (total <= retention.max_size) return dropped;
            dropped.push_back(i);
            total -= all[i].size;
        }
    return dropped;
}

}  // namespace kovo::storage
