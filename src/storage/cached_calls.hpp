#pragma once
// File-system calls a connection thread may make: each is answered from the kernel's caches (names,
// inodes, file pages) without waiting on a device, or refused with would_block() so that the caller
// makes the blocking call on the pool instead. Cached answers save the two thread switches of a pool trip.

#include "storage/fs_calls.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace kovo::storage::fs {

bool would_block(const std::error_code& ec);

// Whether `dir` and every file system mounted below it keep their names, metadata and pages in this
// kernel's caches: local file systems, whose opens and lookups never wait on a network or a user-space
// daemon. False when anything about it cannot be read. Reads /proc/self/mountinfo: call at start-up.
bool is_local_tree(const std::string& dir);

// open() of a path whose every component is in the name cache (openat2 with RESOLVE_CACHED); would_block
// when one is not, or when the kernel cannot tell (before Linux 5.12).
FsResult<Fd> open_cached(const char* path, int flags);

// statx of a path, following a final link or not, through a descriptor opened as open_cached() does.
FsResult<Metadata> stat_cached(const char* path, bool follow);

struct CachedRead {
    std::size_t bytes = 0;  // read into the buffer, from `offset` on
    bool stalled = false;   // stopped short of n and of the end: the next byte is not in memory
};

// Reads up to n bytes at `offset` from the page cache (preadv2 with RWF_NOWAIT), at most 16384 per
// system call. The descriptor's own offset is left alone, so that holders sharing it never meet.
FsResult<CachedRead> read_cached(int fd, char* buf, std::size_t n, std::uint64_t offset);

// Closes a descriptor that was only read: here when the file still has a name, so closing frees nothing;
// on the pool otherwise (the last close of a removed file frees its blocks).
void close_read_only(Fd fd);

// A descriptor open for reading that several holders may share (the metadata cache, transfers), read
// only at explicit offsets; the last holder closes it. `local`: on a local file system, so read through
// the page cache on the calling thread. `named`: the file had a name when opened and nobody kept the
// descriptor since, so closing it frees nothing and needs no question first.
struct ReadDescriptor {
    Fd fd;
    bool local = false;
    bool named = false;
    ReadDescriptor(Fd opened, bool local_tree, bool had_name) : fd(std::move(opened)), local(local_tree), named(had_name) {}
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;
    ~ReadDescriptor();
};

}  // namespace kovo::storage::fs
