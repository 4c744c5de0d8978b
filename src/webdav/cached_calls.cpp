// Cached-only variants of open, statx and read, and the cheap close.
#include "webdav/cached_calls.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kovo::webdav::fs {

namespace {

constexpr std::size_t per_call = 16384;

// Set once the kernel turns RESOLVE_CACHED down, so that every later open goes to the pool at once.
std::atomic<bool> no_cached_open{false};

}  // namespace

bool would_block(const std::error_code& ec) { return ec == std::errc::resource_unavailable_try_again; }

FsResult<Fd> open_cached(const char* path, int flags)
{
    if (no_cached_open.load(std::memory_order_relaxed)) return error_of(EAGAIN);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_CACHED;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // No openat2 (before 5.6), or no RESOLVE_CACHED (before 5.12): our flags are otherwise valid.
    if (errno == ENOSYS || errno == EINVAL) {
        no_cached_open.store(true, std::memory_order_relaxed);
        return error_of(EAGAIN);
    }
    return last_error();
}

FsResult<Metadata> stat_cached(const char* path, bool follow)
{
    auto fd = open_cached(path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (!fd) return fd.error();
    return stat_at(fd->get(), "", AT_EMPTY_PATH);
}

FsResult<CachedRead> read_cached(int fd, char* buf, std::size_t n)
{
    CachedRead got;
    while (got.bytes < n) {
        iovec piece{buf + got.bytes, std::min(n - got.bytes, per_call)};
        ssize_t r = ::preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
        if (r == 0) break;
        if (r > 0) {
            got.bytes += static_cast<std::size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        // Uncached, or a file system that cannot say without waiting.
        if (errno == EAGAIN || errno == EOPNOTSUPP) {
            got.stalled = true;
            break;
        }
        return last_error();
    }
    return got;
}

void close_read_only(Fd fd)
{
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return;  // Fd's destructor closes it here
    close_on_pool(std::move(fd));
}

}  // namespace kovo::webdav::fs
