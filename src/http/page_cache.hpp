#pragma once
// Whether sending a stretch of a file would read from the disk, so that a connection thread sends only
// stretches already in memory and leaves the rest to the blocking pool.

#include <cstdint>

namespace kovo::http {

// True when every page of the stretch is in the page cache (a page evicted in the instant after would be
// read in by the caller: rare and short). False where the kernel cannot tell.
bool pages_cached(int file, std::uint64_t offset, std::uint64_t length);

// Reads the stretch into the page cache; on the blocking pool. False when the file ends before it or a
// read fails.
bool load_pages(int file, std::uint64_t offset, std::uint64_t length);

}  // namespace kovo::http
