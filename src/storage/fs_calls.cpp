// POSIX wrappers for the storage: descriptors, statx, complete writes.
#include "storage/fs_calls.hpp"

#include "common/blocking.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kovo::storage::fs {

// Wraps system calls so that a failure comes back as the errno of the call that failed, and gives
// a descriptor a single owner. Calls that a test can make fail ask injected() first; it sets errno
// itself, so last_error() reports staged and real failures alike. The armed fault is process-wide:
// a mutex guards it, with an atomic flag in front. copy_contents() goes from clone to in-kernel
// copy to read_write_copy(), which passes each block to write_all().
std::error_code last_error() { return error_of(errno); }

std::error_code error_of(int code) { return std::error_code(code, std::system_category()); }

namespace {

struct Fault {
    Call call;
    int countdown;
    int error;
};

std::atomic<bool> fault_armed{false};  // all a call pays while no test has armed a fault
std::mutex fault_mutex;
Fault fault;

}  // namespace

void inject_fault(Call call, int nth, int error)
{
    std::lock_guard lock(fault_mutex);
    fault = Fault{call, nth, error};
    // An nth of 0 or less leaves nothing armed.
    fault_armed.store(nth > 0);
}

void clear_fault()
{
    std::lock_guard lock(fault_mutex);
    fault_armed.store(false);
}

bool injected(Call call)
{
    // A relaxed look is enough to skip the lock; the decision is made again under the mutex, since
    // another thread may have fired or cleared the fault in between.
    if (!fault_armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(fault_mutex);
    // The order matters: only a call of the matching kind reaches the countdown. With nth 3 it
    // goes to 2, then 1, then 0, and the third call fails.
    if (!fault_armed.load() || fault.call != call || --fault.countdown > 0) return false;
    fault_armed.store(false);
    errno = fault.error;
    return true;
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this check, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0) ::close(fd_);
}

void close_on_pool(Fd fd)
{
    if (!fd) return;
    // The task holds the bare number: release() leaves fd at -1, so its destructor does not close
    // the descriptor a second time.
    post_blocking([raw = fd.release()] { ::close(raw); });
}

namespace {

Kind kind_of(std::uint16_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return Kind::directory;
    case S_IFREG: return Kind::file;
    case S_IFLNK: return Kind::symlink;
    default: return Kind::other;
    }
}

std::optional<Time> time_if(const struct statx& sx, unsigned bit, const struct statx_timestamp& t)
{
    // The kernel sets a mask bit for each field it filled in; a time it did not supply becomes
    // nullopt instead of a false 1970.
    if (!(sx.stx_mask & bit)) return std::nullopt;
    return Time{t.tv_sec, t.tv_nsec};
}

}  // namespace

FsResult<Metadata> stat_at(int dir, const char* path, int flags)
{
    struct statx sx {};
    if (::statx(dir, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return last_error();
    Metadata meta;
    meta.kind = kind_of(sx.stx_mode);
    meta.size = sx.stx_size;
    meta.mtime = time_if(sx, STATX_MTIME, sx.stx_mtime);
    meta.atime = time_if(sx, STATX_ATIME, sx.stx_atime);
    meta.ctime = time_if(sx, STATX_CTIME, sx.stx_ctime);
    meta.btime = time_if(sx, STATX_BTIME, sx.stx_btime);
    meta.inode = sx.stx_ino;
    // Major in the upper half, minor in the lower: 8 and 1 give 0x800000001.
    meta.device = (std::uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    meta.links = sx.stx_nlink;
    meta.owner_exec = (sx.stx_mode & S_IXUSR) != 0;
    return meta;
}

FsResult<Done> write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // An injected EINTR is retried like a real one, and the retry goes through because the
        // fault has disarmed itself.
        ssize_t n = injected(Call::write) ? -1 : ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return error_of(EIO);  // would loop forever
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Done{};
}

std::string file_path(const std::string& root, std::string_view resource_path)
{
    if (root.empty()) return root;
    while (!resource_path.empty() && resource_path.front() == '/') resource_path.remove_prefix(1);
    while (!resource_path.empty() && resource_path.back() == '/') resource_path.remove_suffix(1);
    if (resource_path.empty()) return root;
    return root + "/" + std::string(resource_path);
}

std::pair<std::string, std::string> split_path(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The loop keeps one "/", so "//" ends here too.
    if (path == "/") return {"/", "."};
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

// The in-kernel copy does not work across some file systems and kernels; the plain copy always does.
bool is_copy_unsupported(int code)
{
    // EBADF counts because copy_file_range refuses an O_APPEND target that write() accepts; a
    // truly bad descriptor fails again in the plain copy.
    return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL || code == EBADF;
}

FsResult<Done> read_write_copy(int from, int to)
{
    std::vector<char> buf(128 * 1024);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return Done{};
        if (auto wrote = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); !wrote)
            return wrote;
    }
}

}  // namespace

FsResult<Done> copy_contents(int from, int to)
{
    // Asked once for the whole copy: an injected EXDEV is returned, not taken as a cue to fall
    // back.
    if (injected(Call::copy)) return last_error();
    if (::ioctl(to, FICLONE, from) == 0) return Done{};
    for (;;) {
        // Null offsets make the kernel advance both descriptors' own positions, so each round
        // resumes where the last ended, up to 1 GiB at a time.
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return Done{};
        if (n > 0 || errno == EINTR) continue;
        if (is_copy_unsupported(errno)) break;
        return last_error();
    }
    // Both descriptors' offsets stand where the in-kernel copy stopped.
    return read_write_copy(from, to);
}

}  // namespace kovo::storage::fs
