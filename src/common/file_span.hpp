#pragma once
// A stretch of an open file that a body lends to the session sending it, and the questions about its
// pages the file's owner answers: the transport moves the pages to the socket and never reads the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kovo {

// Read-only pages of a stretch of a file, in memory. Only the kernel touches them (write, writev): should
// the file shrink meanwhile, a write from the lost part fails with EFAULT instead of a signal.
class MappedPages {
public:
    virtual ~MappedPages() = default;
    // `length` bytes from the file offset `offset`, which lies in the stretch.
    virtual std::string_view bytes(std::uint64_t offset, std::size_t length) const = 0;
};

// What the owner of an open file answers about its pages, so that a session sending them straight to the
// socket never reads the file itself nor waits on a device on its own thread.
class FilePages {
public:
    virtual ~FilePages() = default;
    // True when every page of the stretch is in the page cache (a page evicted in the instant after would
    // be read in by the caller: rare and short). False where the kernel cannot tell.
    virtual bool cached(std::uint64_t offset, std::uint64_t length) const = 0;
    // True when the file still holds the whole stretch (it may have shrunk since it was opened).
    virtual bool holds(std::uint64_t offset, std::uint64_t length) const = 0;
    // Appends the stretch to `out`; false when the file ends before it or the read fails (`out` then
    // holds any part read).
    virtual bool read(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
    // Reads the stretch into the page cache; on the blocking pool. False when the file ends before it or
    // a read fails.
    virtual bool load(std::uint64_t offset, std::uint64_t length) const = 0;
    // The stretch mapped read-only; none when the file cannot be mapped.
    virtual std::unique_ptr<MappedPages> map(std::uint64_t offset, std::uint64_t length) const = 0;
};

// A stretch of an open file, lent by the body source that owns the file for as long as it lives.
struct FileSpan {
    int fd = -1;  // for sendfile
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const FilePages* pages = nullptr;  // never null in a span a source lends
};

}  // namespace kovo
