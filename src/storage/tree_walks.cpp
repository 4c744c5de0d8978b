// Tree removal and copy as plain system calls relative to open directories, in the order the directories
// yield their entries. Items are named by resource path only in what gets reported.
#include "storage/tree_walks.hpp"

#include "storage/file_handles.hpp"
#include "storage/fs_calls.hpp"
#include "storage/replacement.hpp"  // is_temp_name

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kovo::storage::fs {

namespace {

std::string member_path(const std::string& dir, std::string_view name)
{
    std::string path = dir;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") path += '/';
    return path.append(name);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A tree's own path may be a link to a directory (COPY follows it); a member directory swapped for a link
// meanwhile is not followed.
enum class Follow { yes, no };

FsResult<Dir> open_dir(int at, const char* path, Follow follow)
{
    Fd fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::yes ? 0 : O_NOFOLLOW)));
    if (!fd) return last_error();
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return last_error();
    fd.release();
    return Dir(dir);
}

enum class EntryKind { directory, link, other };

struct Entry {
    std::string name;
    EntryKind kind;
};

// The next entry as the storage lists them: no "." or "..", no file of the storage's own, none that is
// gone by the time its kind is asked (where the directory does not tell it). None at the end.
FsResult<std::optional<Entry>> next_entry(DIR* dir)
{
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return last_error();
            return std::optional<Entry>();
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || is_temp_name(name)) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            auto meta = stat_at(::dirfd(dir), entry->d_name, AT_SYMLINK_NOFOLLOW);
            if (!meta) continue;
            type = meta->kind == Kind::directory ? DT_DIR : meta->kind == Kind::symlink ? DT_LNK : DT_REG;
        }
        EntryKind kind = type == DT_DIR ? EntryKind::directory : type == DT_LNK ? EntryKind::link : EntryKind::other;
        return std::optional<Entry>(Entry{std::string(name), kind});
    }
}

// Copies the file `name` of the directory `from` (or the file a link of that name points to) as `name` in
// the directory `to`, made for the copy: created there, and removed again if the copy fails. Readers may
// see it while it fills, as they may see the whole tree half copied.
FsResult<Done> copy_file_at(int from, int to, const char* name)
{
    auto source = open_copy_source(from, name);
    if (!source) return source.error();
    Fd copy(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!copy) return last_error();
    auto done = copy_into(*source, copy.get());
    if (!done) ::unlinkat(to, name, 0);
    return done;
}

bool is_gone(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

bool TreeWalk::remove(const std::string& path, bool directory)
{
    if (!directory) {
        auto file = file_path(root, path);
        auto unlink = [&] { return injected(Call::remove) ? -1 : ::unlink(file.c_str()); };
        if (KeepOld{versions, path, Cause::remove}.around(AT_FDCWD, file.c_str(), unlink) == 0) return true;
        failures.push_back({path, last_error()});
        return false;
    }
    std::string dir = as_collection(path);
    auto opened = open_dir(AT_FDCWD, file_path(root, dir).c_str(), Follow::yes);
    if (!opened) {
        failures.push_back({dir, opened.error()});
        return false;
    }
    if (!remove_members(opened->get(), dir)) return false;
    opened->reset();
    if (!injected(Call::remove) && ::rmdir(file_path(root, dir).c_str()) == 0) return true;
    failures.push_back({dir, last_error()});
    return false;
}

// True when every member is gone. A directory that kept a member stays, unreported: the member's own
// failure says why. A member gone before its turn is not reported.
bool TreeWalk::remove_members(DIR* dir, const std::string& path)
{
    bool all_removed = true;
    for (;;) {
        auto entry = next_entry(dir);
        if (!entry) {
            failures.push_back({path, entry.error()});
            return false;
        }
        if (!*entry) return all_removed;
        const char* name = (*entry)->name.c_str();
        std::string member = member_path(path, (*entry)->name);
        if ((*entry)->kind != EntryKind::directory) {
            auto unlink = [&] { return injected(Call::remove) ? -1 : ::unlinkat(::dirfd(dir), name, 0); };
            bool gone = KeepOld{versions, member, Cause::remove}.around(::dirfd(dir), name, unlink) == 0 || is_gone(last_error());
            if (gone) continue;
            failures.push_back({member, last_error()});
            all_removed = false;
            continue;
        }
        std::string sub = as_collection(member);
        auto opened = open_dir(::dirfd(dir), name, Follow::no);
        bool emptied = opened && remove_members(opened->get(), sub);
        if (!opened) failures.push_back({sub, opened.error()});
        if (opened) opened->reset();
        if (emptied && (injected(Call::remove) || ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0)) {
            failures.push_back({sub, last_error()});
            emptied = false;
        }
        all_removed = emptied && all_removed;
    }
}

void TreeWalk::copy_members(const std::string& from, const std::string& to, const std::string& report_as)
{
    auto source = open_dir(AT_FDCWD, file_path(root, from).c_str(), Follow::yes);
    if (!source) return failures.push_back({report_as, source.error()});
    Fd destination(::open(file_path(root, to).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!destination) return failures.push_back({report_as, last_error()});
    copy_members_at(source->get(), destination.get(), {from, to, report_as});
}

void TreeWalk::copy_members_at(DIR* from, int to, const CopyPaths& paths)
{
    for (;;) {
        auto entry = next_entry(from);
        if (!entry) return failures.push_back({paths.report_as, entry.error()});
        if (!*entry) return;
        const char* name = (*entry)->name.c_str();
        std::string source = member_path(paths.from, (*entry)->name);
        std::string destination = member_path(paths.to, (*entry)->name);
        if ((*entry)->kind != EntryKind::directory) {
            auto copied = copy_file_at(::dirfd(from), to, name);
            // Gone meanwhile, unless a link that points nowhere: that one is reported.
            if (!copied && !(is_gone(copied.error()) && (*entry)->kind != EntryKind::link))
                failures.push_back({destination, copied.error()});
            continue;
        }
        std::string dir = as_collection(destination);
        if (injected(Call::make_directory) || ::mkdirat(to, name, 0700) != 0) {
            failures.push_back({dir, last_error()});
            continue;
        }
        auto sub_from = open_dir(::dirfd(from), name, Follow::no);
        Fd sub_to(::openat(to, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub_from) failures.push_back({dir, sub_from.error()});
        else if (!sub_to) failures.push_back({dir, last_error()});
        else copy_members_at(sub_from->get(), sub_to.get(), {source, dir, dir});
    }
}

}  // namespace kovo::storage::fs
