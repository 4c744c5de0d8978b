// cachestat(2) to ask, pread() to load, mmap() to hand the pages to writev().
#include "storage/file_pages.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo::storage::fs {
namespace {

// cachestat(2), Linux 6.5; the C library has no wrapper for it yet.
struct CachestatRange {
    std::uint64_t offset, length;
};
struct Cachestat {
    std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
// The kernel headers name it from 6.5 on; before, 451 is its number in the table of new calls that most
// architectures share (MIPS and Alpha add an offset). A wrong number fails (ENOSYS): nothing counts as
// cached then, and the pages are loaded on the pool.
#ifdef SYS_cachestat
constexpr long cachestat_call = SYS_cachestat;
#else
constexpr long cachestat_call = 451;
#endif
const long page_size = ::sysconf(_SC_PAGESIZE);

struct Mapping final : MappedPages {
    void* base = nullptr;
    std::size_t size = 0;
    std::uint64_t base_offset = 0;  // the file offset of base, a page boundary

    Mapping(int fd, std::uint64_t offset, std::uint64_t length)
    {
        auto page = static_cast<std::uint64_t>(page_size);
        base_offset = offset / page * page;
        size = std::size_t(offset + length - base_offset);
        if (size == 0) return;
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, off_t(base_offset));
        if (mapped != MAP_FAILED) base = mapped;
    }
    ~Mapping() override
    {
        if (base) ::munmap(base, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::string_view bytes(std::uint64_t offset, std::size_t length) const override
    {
        return {static_cast<const char*>(base) + (offset - base_offset), length};
    }
};

}  // namespace

bool DescriptorPages::cached(std::uint64_t offset, std::uint64_t length) const
{
    if (length == 0) return true;
    auto page = static_cast<std::uint64_t>(page_size);
    std::uint64_t first = offset / page, last = (offset + length - 1) / page;
    CachestatRange range{first * page, (last - first + 1) * page};
    Cachestat stat{};
    if (::syscall(cachestat_call, fd_, &range, &stat, 0) != 0) return false;
    return stat.cached == last - first + 1;
}

bool DescriptorPages::holds(std::uint64_t offset, std::uint64_t length) const
{
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && std::uint64_t(status.st_size) >= offset + length;
}

bool DescriptorPages::read(std::uint64_t offset, std::size_t length, std::string& out) const
{
    std::size_t at = out.size();
    out.resize(at + length);
    while (length > 0) {
        ssize_t n = ::pread(fd_, out.data() + at, length, off_t(offset));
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

bool DescriptorPages::load(std::uint64_t offset, std::uint64_t length) const
{
    // On the heap, made on first use: thread-local storage itself is zeroed, so paid in memory, on every
    // thread the process starts.
    using Sink = std::array<char, 64 * 1024>;
    thread_local std::unique_ptr<Sink> sink;
    if (!sink) sink = std::make_unique_for_overwrite<Sink>();
    while (length > 0) {
        ssize_t n = ::pread(fd_, sink->data(), std::min<std::uint64_t>(length, sink->size()), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += std::uint64_t(n);
        length -= std::uint64_t(n);
    }
    return true;
}

std::unique_ptr<MappedPages> DescriptorPages::map(std::uint64_t offset, std::uint64_t length) const
{
    auto mapped = std::make_unique<Mapping>(fd_, offset, length);
    if (!mapped->base) return nullptr;
    return mapped;
}

}  // namespace kovo::storage::fs
