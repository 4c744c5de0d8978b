// Replacing a file atomically: an O_TMPFILE (or hidden) file beside it, linked or renamed into place.
#include "storage/replacement.hpp"

#include <atomic>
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

// What a write would replace: the file a chain of symbolic links ends at (unless they are not to be
// followed), with its lstat when it exists.
struct Target {
    std::string path;
    bool exists = false;
    struct stat st {};
};

FsResult<Target> find_target(std::string path, bool follow)
{
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        Target found;
        if (::lstat(path.c_str(), &found.st) != 0) {
            if (errno != ENOENT) return last_error();
            found.path = std::move(path);
            return found;
        }
        found.exists = true;
        if (!follow || !S_ISLNK(found.st.st_mode)) {
            found.path = std::move(path);
            return found;
        }
        auto target = read_link(path);
        if (!target) return target.error();
        path = target->front() == '/' ? *target : split_path(path).first + "/" + *target;
    }
    return error_of(ELOOP);
}

// The directory, opened when first needed.
FsResult<int> directory(Replacement& r)
{
    if (!r.dir) r.dir = Fd(::open(r.dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!r.dir) return last_error();
    return r.dir.get();
}

FsResult<Done> create_named_temp(Replacement& r)
{
    auto dir = directory(r);
    if (!dir) return dir.error();
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        auto name = random_temp_name();
        int fd = ::openat(*dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
    constexpr int flags = O_TMPFILE | O_WRONLY | O_CLOEXEC;
    int fd = r.dir ? ::openat(r.dir.get(), ".", flags, 0600) : ::open(r.dir_path.c_str(), flags, 0600);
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

// Checks an existing target the way opening it for writing would, before any byte of the body is taken.
FsResult<Done> check_existing(const Target& target, const WriteOptions& options)
{
    if (options.exclusive) return error_of(EEXIST);
    if (S_ISDIR(target.st.st_mode)) return error_of(EISDIR);
    if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) return last_error();
    return Done{};
}

// The caller's own check, on the metadata of what a name leads to: a link that leads nowhere is a free name.
std::error_code check_current(const Target& target, const WriteCheck& check)
{
    if (!target.exists) return check(nullptr);
    auto current = stat_at(AT_FDCWD, target.path.c_str(), 0);
    if (!current && current.error() != std::errc::no_such_file_or_directory) return current.error();
    return check(current ? &*current : nullptr);
}

}  // namespace

bool is_temp_name(std::string_view name) { return name.starts_with(temp_prefix); }

FsResult<Replacement> open_replacement(const std::string& target, const WriteOptions& options)
{
    auto found = find_target(target, !options.exclusive);
    if (!found) return found.error();
    if (options.check)
        if (auto refused = check_current(*found, options.check)) return refused;
    if (found->exists) {
        if (auto checked = check_existing(*found, options); !checked) return checked.error();
    } else if (!options.create) {
        return error_of(ENOENT);
    }
    auto [dir_path, name] = split_path(std::move(found->path));
    Replacement r;
    r.dir_path = std::move(dir_path);
    r.name = std::move(name);
    r.existed = found->exists;
    if (r.existed)
        if (auto dir = directory(r); !dir) return dir.error();
    if (auto created = create_temp(r); !created) return created.error();
    if (r.existed) {
        if (auto kept = keep_owner_and_mode(r.file.get(), found->st); !kept) {
            discard_replacement(r);
            return kept.error();
        }
    }
    return r;
}

namespace {

// Kernels since 6.10 let a process link a file it opened itself by its descriptor (older ones only with
// CAP_DAC_READ_SEARCH, answering ENOENT otherwise); its entry in /proc works everywhere, at the cost of
// a look-up through /proc.
std::atomic<bool> link_by_descriptor{true};

// Gives the unnamed file `name` in the directory (by path when the directory is not held).
FsResult<Done> link_unnamed(Replacement& r, const std::string& name)
{
    if (injected(Call::rename)) return last_error();
    int dir = r.dir ? r.dir.get() : AT_FDCWD;
    std::string at = r.dir ? name : r.dir_path + "/" + name;
    if (link_by_descriptor.load(std::memory_order_relaxed)) {
        if (::linkat(r.file.get(), "", dir, at.c_str(), AT_EMPTY_PATH) == 0) return Done{};
        if (errno != ENOENT) return last_error();
    }
    auto proc = "/proc/self/fd/" + std::to_string(r.file.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir, at.c_str(), AT_SYMLINK_FOLLOW) != 0) return last_error();
    link_by_descriptor.store(false, std::memory_order_relaxed);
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
    if (r.temp_name.empty() && (exclusive || !r.existed)) {  // a new name: one link
        auto linked = link_unnamed(r, r.name);
        if (linked || exclusive || linked.error() != std::errc::file_exists) return linked;
        r.existed = true;  // taken meanwhile: replaced as an old file is
    }
    auto dir = directory(r);
    if (!dir) return dir.error();
    if (exclusive) {  // a hidden name already: linked to the name too, which fails if it is taken
        if (injected(Call::rename)) return last_error();
        if (::linkat(*dir, r.temp_name.c_str(), *dir, r.name.c_str(), 0) != 0) return last_error();
        discard_replacement(r);
        return Done{};
    }
    if (r.temp_name.empty()) {
        if (auto named = give_hidden_name(r); !named) return named;
    }
    auto rename = [&] { return injected(Call::rename) ? -1 : ::renameat(*dir, r.temp_name.c_str(), *dir, r.name.c_str()); };
    if (r.keep_old.around(*dir, r.name.c_str(), rename) != 0) return last_error();
    r.temp_name.clear();
    return Done{};
}

// The caller's check once more, on what the name leads to now: a file changed since the write opened
// is not replaced unseen.
std::error_code check_again(const Replacement& r, const WriteCheck& check)
{
    if (!check) return {};
    auto current = r.dir ? stat_at(r.dir.get(), r.name.c_str(), 0)
                         : stat_at(AT_FDCWD, (r.dir_path + "/" + r.name).c_str(), 0);
    if (!current && current.error() != std::errc::no_such_file_or_directory) return current.error();
    return check(current ? &*current : nullptr);
}

}  // namespace

FsResult<Done> commit_replacement(Replacement& r, bool exclusive, const WriteCheck& check)
{
    FsResult<Done> done = Done{};
    if (injected(Call::sync) || ::fdatasync(r.file.get()) != 0) done = last_error();
    else if (auto refused = check_again(r, check)) done = refused;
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

FsResult<WrittenFile> replace_whole(const std::string& target, std::string_view data, const WriteOptions& options,
                                    KeepOld keep_old)
{
    auto replacement = open_replacement(target, options);
    if (!replacement) return replacement.error();
    replacement->keep_old = std::move(keep_old);
    if (auto wrote = write_all(replacement->file.get(), data); !wrote) {
        discard_replacement(*replacement);
        return wrote.error();
    }
    auto again = options.check_again ? options.check : nullptr;
    if (auto put = commit_replacement(*replacement, options.exclusive, again); !put) return put.error();
    auto meta = stat_at(replacement->file.get(), "", AT_EMPTY_PATH);
    if (!meta) return meta.error();
    return WrittenFile{!replacement->existed, *meta};
}

}  // namespace kovo::storage::fs
