// Which kept versions go: thinning by age per file, large files, then the size cap across all files.
#include "storage/version_store.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace kovo::storage {

namespace {

constexpr std::int64_t hour = 3600'000'000'000;
constexpr std::int64_t day = 24 * hour;

// The bucket a version of this age shares with others of which only the newest stays; none: it goes.
// Every version of the last day has a bucket of its own.
std::optional<std::pair<int, std::int64_t>> bucket_of(const Version& v, std::int64_t now, std::size_t own)
{
    std::int64_t age = now - v.time;
    if (age <= day) return std::pair<int, std::int64_t>{0, static_cast<std::int64_t>(own)};
    if (age <= 7 * day) return std::pair<int, std::int64_t>{1, v.time / hour};
    if (age <= 90 * day) return std::pair<int, std::int64_t>{2, v.time / day};
    return std::nullopt;
}

}  // namespace

std::vector<std::string> versions_to_drop(const std::vector<Version>& all, std::int64_t now, const Retention& retention)
{
    std::unordered_map<std::string_view, std::vector<const Version*>> by_path;
    for (const Version& v : all) by_path[v.path].push_back(&v);

    std::vector<std::string> dropped;
    std::vector<const Version*> kept;   // all files' survivors of the thinning but their newest
    std::vector<const Version*> newest;  // each file's newest survivor
    std::uint64_t total = 0;
    for (auto& [path, versions] : by_path) {
        std::sort(versions.begin(), versions.end(), [](const Version* a, const Version* b) { return a->id > b->id; });
        std::set<std::pair<int, std::int64_t>> taken;
        bool large_seen = false;
        bool first = true;
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const Version* v = versions[i];
            auto bucket = bucket_of(*v, now, i);
            bool large = v->size > retention.large_file;
            if (!bucket || !taken.insert(*bucket).second || (large && large_seen)) {
                dropped.push_back(v->id);
                continue;
            }
            large_seen = large_seen || large;
            total += v->size;
            (first ? newest : kept).push_back(v);
            first = false;
        }
    }
    auto oldest_first = [](const Version* a, const Version* b) { return a->id < b->id; };
    std::sort(kept.begin(), kept.end(), oldest_first);
    std::sort(newest.begin(), newest.end(), oldest_first);
    for (const auto* group : {&kept, &newest})
        for (const Version* v : *group) {
            if (total <= retention.max_size) return dropped;
            dropped.push_back(v->id);
            total -= v->size;
        }
    return dropped;
}

}  // namespace kovo::storage
