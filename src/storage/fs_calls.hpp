#pragma once
// Small owners and wrappers around the POSIX calls the storage makes. Everything here blocks: call it
// from the blocking pool only.

#include "storage/storage.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kovo::storage::fs {

std::error_code last_error();  // errno as a system error code
std::error_code error_of(int code);

// The kinds of system call a test may make fail.
enum class Call { read, write, sync, copy, make_directory, remove, rename };

// Test seam: the nth call of kind `call` from now on (1: the next one) fails with `error` and is not made;
// the calls before and after it are made as usual. One fault at a time: a new one replaces the last.
void inject_fault(Call call, int nth, int error);
void clear_fault();

// At each call of the kinds above: true, with errno set, when this call is the one to fail.
bool injected(Call call);

// A system call that returns 0 or -1, made unless a test chose it to fail.
template <class F>
FsResult<Done> made(Call kind, F call)
{
    if (injected(kind) || call() != 0) return last_error();
    return Done{};
}

// Owns a file descriptor and closes it on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Closing may be slow (freeing a large unlinked file, flushing a network file system), so owners
// that die on a connection thread hand their descriptor to the pool.
void close_on_pool(Fd fd);

// statx of `path` relative to `dir` (AT_FDCWD or a directory descriptor); flags AT_SYMLINK_NOFOLLOW
// or AT_EMPTY_PATH (then `path` is "" and `dir` the file itself).
FsResult<Metadata> stat_at(int dir, const char* path, int flags);

// Writes all of `data`, however many calls it takes.
FsResult<Done> write_all(int fd, std::string_view data);

// `root` + "/" + the resource path without its leading and trailing "/"; `root` itself for "/". An
// empty root gives "", which names no file (joined with "/" it would be the file-system root).
std::string file_path(const std::string& root, std::string_view resource_path);

// The directory part and the last segment of a path, trailing "/" ignored: "a" gives "." and "a",
// "d/a/" gives "d" and "a", "/" gives "/" and ".".
std::pair<std::string, std::string> split_path(std::string path);

// Copies all of `from` (at its offset) to `to`: a clone where the file system shares blocks, else an
// in-kernel copy, else reading and writing.
FsResult<Done> copy_contents(int from, int to);

}  // namespace kovo::storage::fs
