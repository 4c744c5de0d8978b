#pragma once
// What the metadata cache's sources share: the exclusive lock, the look-up under either lock, and what
// kept things cost. Internal to metadata_cache*.cpp.

#include "storage/metadata_cache.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace kovo::storage {

namespace cache_parts {

// What a kept thing costs besides its own bytes: nodes, pointers, allocator headers.
inline constexpr std::size_t overhead = 64;

inline std::string_view parent_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

inline std::string_view name_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

inline std::string join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    if (!path.empty()) path += '/';
    path += name;
    return path;
}

inline bool is_below(std::string_view path, std::string_view dir)
{
    if (dir.empty()) return !path.empty();
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

inline std::size_t cost_of(const DirEntry& entry) { return sizeof(KeptEntry) + entry.name.size() + overhead / 4; }

inline std::size_t cost_of(const KeptEntries& entries)
{
    std::size_t bytes = 0;
    for (const KeptEntry& kept : entries) bytes += cost_of(kept.entry);
    return bytes;
}

inline std::size_t name_cost(std::string_view name) { return name.size() + 2 * overhead; }

// A sixteenth of the descriptors this process may open, and no more than max_descriptors.
inline std::size_t descriptors_allowed()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MetadataCache::max_descriptors;
    return std::min<std::size_t>(MetadataCache::max_descriptors, limit.rlim_cur / 16);
}

}  // namespace cache_parts

class MetadataCache::Locked {
public:
    explicit Locked(MetadataCache& cache) : cache_(cache), lock_(cache.mutex_) { cache.drain(); }
    ~Locked()
    {
        auto dropped = std::move(cache_.dropped_);
        cache_.dropped_.clear();
        lock_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    MetadataCache& cache_;
    std::unique_lock<std::shared_mutex> lock_;
};

template <class Look>
auto MetadataCache::look_up(std::string_view dir, Look look) -> decltype(look(nullptr))
{
    // Events read by another thread are applied before it lets go of the exclusive lock, which it took
    // before reading them: past an empty queue, the shared lock comes only after they are applied.
    if (!inotify_.pending()) {
        std::shared_lock lock(mutex_);
        auto at = records_.find(dir);
        if (at == records_.end()) return look(nullptr);
        if (!expired(at->second, Clock::now())) {
            mark_used(at->second);
            return look(&at->second);
        }
    }
    Locked locked(*this);
    return look(fresh(dir));
}

}  // namespace kovo::storage
