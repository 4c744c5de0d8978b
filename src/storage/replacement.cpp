// Replacing a file atomically: an O_TMPFILE (or hidden) file beside it, linked or renamed into place.
#include "storage/replacement.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::storage::fs {

namespace {

constexpr int max_link_hops = 40;  // as the kernel allows, after which it reports ELOOP
constexpr int max_name_tries = 100;

std::string random_temp_name()
{
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != sizeof bits) bits ^= static_cast<unsigned long long>(::getpid());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", bits);
    return std::string(temp_prefix) + hex;
}

FsResult<std::string> read_link(const std::string& path)
{
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) == target.size()) return error_of(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The path of the file a chain of symbolic links ends at; the path itself when it is no link or
// does not exist (yet).
FsResult<std::string> follow_links(std::string path)
{
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return last_error();
        }
        if (!S_ISLNK(st.st_mode)) return path;
        auto target = read_link(path);
        if (!target) return target.error();
        path = target->front() == '/' ? *target : split_path(path).first + "/" + *target;
    }
    return error_of(ELOOP);
}

FsResult<Done> create_named_temp(Replacement& r)
{
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        auto name = random_temp_name();
        int fd = ::openat(r.dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            r.file = Fd(fd);
            r.temp_name = std::move(name);
            return Done{};
        }
        if (errno != EEXIST) return last_error();
    }
    return error_of(EEXIST);
}

FsResult<Done> create_temp(Replacement& r)
{
    int fd = ::openat(r.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        r.file = Fd(fd);
        return Done{};
    }
    // File systems without unnamed files answer one of these (EISDIR from kernels that predate them).
    if (errno != EOPNOTSUPP && errno != EISDIR) return last_error();
    return create_named_temp(r);
}

FsResult<Done> keep_owner_and_mode(int fd, const struct stat& old)
{
    // Only a privileged process may give a file away; otherwise the writer owns the new version.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return last_error();
    return Done{};
}

// Checks the target the way opening it for writing would, before any byte of the body is taken.
FsResult<Done> check_target(const Replacement& r, const WriteOptions& options, struct stat& st, bool& exists)
{
    exists = ::fstatat(r.dir.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return last_error();
    if (exists && options.exclusive) return error_of(EEXIST);
    if (!exists && !options.create) return error_of(ENOENT);
    if (exists && S_ISDIR(st.st_mode)) return error_of(EISDIR);
    if (exists && ::faccessat(r.dir.get(), r.name.c_str(), W_OK, AT_EACCESS) != 0) return last_error();
    return Done{};
}

}  // namespace

bool is_temp_name(std::string_view name) { return name.starts_with(temp_prefix); }

FsResult<Replacement> open_replacement(const std::string& target, const WriteOptions& options)
{
    auto path = options.exclusive ? FsResult<std::string>(target) : follow_links(target);
    if (!path) return path.error();
    auto [dir_path, name] = split_path(*path);
    Replacement r;
    r.dir = Fd(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!r.dir) return last_error();
    r.name = std::move(name);
    struct stat st {};
    bool exists = false;
    if (auto checked = check_target(r, options, st, exists); !checked) return checked.error();
    if (auto created = create_temp(r); !created) return created.error();
    r.existed = exists;
    if (exists) {
        if (auto kept = keep_owner_and_mode(r.file.get(), st); !kept) {
            discard_replacement(r);
            return kept.error();
        }
    }
    return r;
}

namespace {

FsResult<Done> link_unnamed(Replacement& r, const std::string& name)
{
    auto proc = "/proc/self/fd/" + std::to_string(r.file.get());
    if (injected(Call::rename)) return last_error();
    if (::linkat(AT_FDCWD, proc.c_str(), r.dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) return last_error();
    return Done{};
}

FsResult<Done> give_hidden_name(Replacement& r)
{
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        auto name = random_temp_name();
        auto linked = link_unnamed(r, name);
        if (linked) {
            r.temp_name = std::move(name);
            return Done{};
        }
        if (linked.error() != std::errc::file_exists) return linked;
    }
    return error_of(EEXIST);
}

FsResult<Done> put_in_place(Replacement& r, bool exclusive)
{
    int dir = r.dir.get();
    if (exclusive && r.temp_name.empty()) return link_unnamed(r, r.name);
    if (exclusive) {
        if (injected(Call::rename)) return last_error();
        if (::linkat(dir, r.temp_name.c_str(), dir, r.name.c_str(), 0) != 0) return last_error();
        discard_replacement(r);
        return Done{};
    }
    if (r.temp_name.empty() && !r.existed) {  // a new name: one link, no hidden name and rename
        auto linked = link_unnamed(r, r.name);
        if (linked || linked.error() != std::errc::file_exists) return linked;
    }
    if (r.temp_name.empty()) {
        if (auto named = give_hidden_name(r); !named) return named;
    }
    if (injected(Call::rename)) return last_error();
    if (::renameat(dir, r.temp_name.c_str(), dir, r.name.c_str()) != 0) return last_error();
    r.temp_name.clear();
    return Done{};
}

}  // namespace

FsResult<Done> commit_replacement(Replacement& r, bool exclusive)
{
    FsResult<Done> done = Done{};
    if (injected(Call::sync) || ::fdatasync(r.file.get()) != 0) done = last_error();
    else done = put_in_place(r, exclusive);
    if (!done) discard_replacement(r);
    return done;
}

void discard_replacement(Replacement& r)
{
    if (r.temp_name.empty()) return;
    ::unlinkat(r.dir.get(), r.temp_name.c_str(), 0);
    r.temp_name.clear();
}

}  // namespace kovo::storage::fs
