// Cached-only variants of open, statx and read, and the cheap close.
#include "storage/cached_calls.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kovo::storage::fs {

namespace {

constexpr std::size_t per_call = 16384;

// Set once the kernel turns RESOLVE_CACHED down, so that every later open goes to the pool at once.
std::atomic<bool> no_cached_open{false};

// Block-device and memory file systems; network, FUSE and the like are left out.
constexpr std::array<std::string_view, 14> local_types = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs",
    "tmpfs", "ramfs", "overlay", "vfat", "exfat", "ntfs3",
};

// mountinfo writes a space, tab, newline and backslash in a path as a backslash and three octal digits.
std::string unescape(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out.push_back(static_cast<char>(std::strtol(std::string(field.substr(i + 1, 3)).c_str(), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool is_at_or_below(std::string_view path, std::string_view dir)
{
    if (dir == "/") return true;
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

bool would_block(const std::error_code& ec) { return ec == std::errc::resource_unavailable_try_again; }

bool is_local_tree(const std::string& dir)
{
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) return false;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, containing_type;
    std::size_t containing_length = 0;
    bool seen = false;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> word && word != "-") {}
        std::string type;
        if (!(fields >> type)) return false;
        std::string mount_point = unescape(point);
        bool local = std::find(local_types.begin(), local_types.end(), type) != local_types.end();
        if (is_at_or_below(mount_point, real) && !local) return false;  // mounted inside the tree
        if (is_at_or_below(real, mount_point) && mount_point.size() >= containing_length) {
            containing_length = mount_point.size();  // the last such line is the one on top
            containing_type = type;
            seen = true;
        }
    }
    return seen && std::find(local_types.begin(), local_types.end(), containing_type) != local_types.end();
}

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

FsResult<CachedRead> read_cached(int fd, char* buf, std::size_t n, std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - n) return error_of(EINVAL);
    CachedRead got;
    while (got.bytes < n) {
        iovec piece{buf + got.bytes, std::min(n - got.bytes, per_call)};
        auto at = static_cast<off_t>(offset + got.bytes);
        ssize_t r = injected(Call::read) ? -1 : ::preadv2(fd, &piece, 1, at, RWF_NOWAIT);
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

ReadDescriptor::~ReadDescriptor()
{
    if (!local) close_on_pool(std::move(fd));
    else if (!named) close_read_only(std::move(fd));
}

}  // namespace kovo::storage::fs
