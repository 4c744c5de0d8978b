// cachestat(2) to ask, pread() to load.
#include "http/page_cache.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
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

bool load_pages(int file, std::uint64_t offset, std::uint64_t length)
{
    thread_local std::array<char, 64 * 1024> sink;
    while (length > 0) {
        ssize_t n = ::pread(file, sink.data(), std::min<std::uint64_t>(length, sink.size()), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += std::uint64_t(n);
        length -= std::uint64_t(n);
    }
    return true;
}

}  // namespace kovo::http
