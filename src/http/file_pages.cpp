// cachestat(2) to ask, pread() to load, mmap() to hand the pages to writev().
#include "http/file_pages.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo::http {
namespace {

// cachestat(2), Linux 6.5; the C library has no wrapper for it yet.
struct CachestatRange {
    std::uint64_t offset, length;
};
struct Cachestat {
    std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
constexpr long cachestat_call = 451;  // the same number on every architecture's table
const long page_size = ::sysconf(_SC_PAGESIZE);

}  // namespace

bool pages_cached(int file, std::uint64_t offset, std::uint64_t length)
{
    if (length == 0) return true;
    auto page = static_cast<std::uint64_t>(page_size);
    std::uint64_t first = offset / page, last = (offset + length - 1) / page;
    CachestatRange range{first * page, (last - first + 1) * page};
    Cachestat stat{};
    if (::syscall(cachestat_call, file, &range, &stat, 0) != 0) return false;
    return stat.cached == last - first + 1;
}

bool file_holds(int file, std::uint64_t offset, std::uint64_t length)
{
    struct stat status {};
    return ::fstat(file, &status) == 0 && std::uint64_t(status.st_size) >= offset + length;
}

bool read_exactly(int file, std::uint64_t offset, std::size_t length, std::string& out)
{
    std::size_t at = out.size();
    out.resize(at + length);
    while (length > 0) {
        ssize_t n = ::pread(file, out.data() + at, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.resize(at);
            return false;
        }
        at += std::size_t(n);
        offset += std::uint64_t(n);
        length -= std::size_t(n);
    }
    return true;
}

bool load_pages(int file, std::uint64_t offset, std::uint64_t length)
{
    // On the heap, made on first use: thread-local storage itself is zeroed, so paid in memory, on every
    // thread the process starts.
    using Sink = std::array<char, 64 * 1024>;
    thread_local std::unique_ptr<Sink> sink;
    if (!sink) sink = std::make_unique_for_overwrite<Sink>();
    while (length > 0) {
        ssize_t n = ::pread(file, sink->data(), std::min<std::uint64_t>(length, sink->size()), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += std::uint64_t(n);
        length -= std::uint64_t(n);
    }
    return true;
}

MappedSpan::MappedSpan(const FileSpan& span)
{
    auto page = static_cast<std::uint64_t>(page_size);
    base_offset_ = span.offset / page * page;
    size_ = std::size_t(span.offset + span.length - base_offset_);
    if (size_ == 0) return;
    void* base = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, span.fd, off_t(base_offset_));
    if (base != MAP_FAILED) base_ = base;
}

MappedSpan::~MappedSpan()
{
    if (base_) ::munmap(base_, size_);
}

std::string_view MappedSpan::bytes(std::uint64_t offset, std::size_t length) const
{
    return {static_cast<const char*>(base_) + (offset - base_offset_), length};
}

}  // namespace kovo::http
