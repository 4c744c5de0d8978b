#pragma once
// The two directory readers: one reading the disk (and handing a complete listing to the cache), one
// handing out a listing the cache keeps. Internal to the storage.

#include "storage/metadata_cache.hpp"
#include "storage/storage.hpp"

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace kovo::storage::fs {

// A listing read from the disk, kept once it was read to the end with nothing changed meanwhile.
struct ListingRecorder {
    std::shared_ptr<MetadataCache> cache;
    MetadataCache::Ticket ticket;
    Listing entries;
};

// Reads `dir` (owned from now on), its names' link metadata on the pool; keeps the listing through
// `recorder` once read to its end, when given one.
std::unique_ptr<DirectoryReader> disk_reader(DIR* dir, std::unique_ptr<ListingRecorder> recorder);

// Hands out a listing the cache keeps, without a trip to the pool.
std::unique_ptr<DirectoryReader> kept_reader(ListingState state);

// The link metadata of `names` in the directory at `dir_path`, as a kept listing must ask about them
// again: through the kernel's caches on this thread, the rest in one trip to the pool.
asio::awaitable<std::vector<FsResult<Metadata>>> stat_members(std::string dir_path,
                                                              const std::vector<std::string>& names);

}  // namespace kovo::storage::fs
