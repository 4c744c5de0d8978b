#pragma once
// A stretch of a file as memory for the socket: mapped, so that its pages go from the page cache to the
// socket with one copy, and checked to be in memory, so that a connection thread never reads the disk.

#include "common/message.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kovo::http {

// True when every page of the stretch is in the page cache (a page evicted in the instant after would be
// read in by the caller: rare and short). False where the kernel cannot tell.
bool pages_cached(int file, std::uint64_t offset, std::uint64_t length);

// True when the file still holds the whole stretch (it may have shrunk since it was opened).
bool file_holds(int file, std::uint64_t offset, std::uint64_t length);

// Appends the stretch to `out`; false when the file ends before it or the read fails (`out` then holds
// any part read).
bool read_exactly(int file, std::uint64_t offset, std::size_t length, std::string& out);

// Reads the stretch into the page cache; on the blocking pool. False when the file ends before it or a
// read fails.
bool load_pages(int file, std::uint64_t offset, std::uint64_t length);

// The stretch mapped read-only. Only the kernel touches the pages (write, writev): should the file shrink
// meanwhile, a write from the lost part fails with EFAULT instead of a signal.
class MappedSpan {
public:
    MappedSpan() = default;
    explicit MappedSpan(const FileSpan& span);  // empty when the file cannot be mapped
    ~MappedSpan();
    MappedSpan(const MappedSpan&) = delete;
    MappedSpan& operator=(const MappedSpan&) = delete;

    explicit operator bool() const { return base_ != nullptr; }
    // `length` bytes from the file offset `offset`, which lies in the span.
    std::string_view bytes(std::uint64_t offset, std::size_t length) const;

private:
    void* base_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t base_offset_ = 0;  // the file offset of base_, a page boundary
};

}  // namespace kovo::http
