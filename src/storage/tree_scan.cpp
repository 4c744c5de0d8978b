/*
 * Walks a directory tree depth first without recursion, keeping a stack of open directories, and
 * looks up or reads single members by path. The constructor opens the starting directory and
 * pushes its level; each pushed level holds its whole sorted list of names. next() takes a name
 * from the top level, stats it, and pushes a level for a directory before returning it, so its
 * contents follow on later calls. The standalone functions share the path building and the file
 * reading but none of the scan's state.
 */
#include "storage/tree_scan.hpp"

#include "storage/replacement.hpp"  // is_temp_name

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kovo::storage {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads the regular file `name` in the directory `dir` whole, when it has at most `max` bytes.
bool read_regular(int dir, const char* name, std::string& into, std::size_t max)
{
    into.clear();
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the fstat below then
    // turns away whatever is not a regular file.
    fs::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max)
        return false;
    into.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < into.size()) {
        ssize_t n = ::read(fd.get(), into.data() + got, into.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The file shrank since fstat: the bytes read so far still count as success.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file that grew since fstat is read as far as it was then.
    into.resize(got);
    return true;
}

std::string full_path(const std::string& content_dir, const std::string& path)
{
    return path.empty() ? content_dir : content_dir + "/" + path;
}

}  // namespace

TreeScan::TreeScan(std::string content_dir, std::string dir, Keep keep, Entering entering)
    : keep_(keep), entering_(std::move(entering))
{
    std::string path = dir.empty() ? content_dir : content_dir + "/" + dir;
    // With an empty content_dir, "docs" would become "/docs" at the file-system root, so nothing
    // is opened and ENOENT is reported.
    fs::Fd fd(content_dir.empty() ? -1 : ::open(path.c_str(), dir_flags));
    if (!fd) {
        error_ = content_dir.empty() ? fs::error_of(ENOENT) : fs::last_error();
        return;
    }
    enter(std::move(fd), dir.empty() ? std::string() : dir + "/");
}

FsResult<Done> TreeScan::opened() const
{
    if (error_) return error_;
    return Done{};
}

void TreeScan::enter(fs::Fd fd, std::string path)
{
    if (entering_) entering_(path.empty() ? path : path.substr(0, path.size() - 1));
    Level level{std::move(fd), std::move(path), {}, 0};
    // fdopendir takes the descriptor over; the level keeps a duplicate for openat.
    DIR* dir = ::fdopendir(::dup(level.fd.get()));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || fs::is_temp_name(name) || !keep_(name)) continue;
        // Only a shortcut: a file system may report DT_UNKNOWN, and next() drops such links after
        // its own stat.
        if (entry->d_type == DT_LNK) continue;
        level.names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(level.names.begin(), level.names.end());
    levels_.push_back(std::move(level));
}

const TreeMember* TreeScan::next()
{
    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            levels_.pop_back();
            continue;
        }
        // Advanced before the checks, so a name that has vanished or is of another kind is passed
        // over once.
        current_name_ = level.names[level.next++];
        auto meta = fs::stat_at(level.fd.get(), current_name_.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!meta || (meta->kind != Kind::directory && meta->kind != Kind::file)) continue;
        current_.path = level.path + current_name_;
        current_.is_dir = meta->kind == Kind::directory;
        current_.size = meta->size;
        if (current_.is_dir) {
            fs::Fd fd(::openat(level.fd.get(), current_name_.c_str(), dir_flags));
            // `level` may move once another level is pushed: nothing of it is used after this.
            if (fd) enter(std::move(fd), current_.path + "/");
        }
        // Points into the scan itself: the following next() overwrites it. With "a" holding "x"
        // beside "b", the calls give "a", "a/x", "b".
        return &current_;
    }
    return nullptr;
}

std::optional<TreeMember> member_at(const std::string& content_dir, const std::string& path)
{
    if (content_dir.empty()) return std::nullopt;
    // An empty `path` stands for the content directory itself.
    auto meta = fs::stat_at(AT_FDCWD, full_path(content_dir, path).c_str(), AT_SYMLINK_NOFOLLOW);
    if (!meta || (meta->kind != Kind::directory && meta->kind != Kind::file)) return std::nullopt;
    return TreeMember{path, meta->kind == Kind::directory, meta->size};
}

bool read_member(const std::string& content_dir, const std::string& path, std::string& into, std::size_t max)
{
    into.clear();
    if (content_dir.empty()) return false;
    return read_regular(AT_FDCWD, full_path(content_dir, path).c_str(), into, max);
}

}  // namespace kovo::storage
