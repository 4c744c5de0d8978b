#pragma once
// Reading a whole tree of the content directory for search: its members at every depth, as a listing
// shows them (no symbolic links, no temporary names of atomic writes), and the bytes of its files.
// Blocking: pool only. Holds one descriptor per directory level it is in.

#include "storage/fs_calls.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovo::storage {

struct TreeMember {
    std::string path;  // relative to the content directory, "/" between segments, no leading "/"
    bool is_dir = false;
    std::uint64_t size = 0;  // of a file, as the directory walk saw it
};

class TreeScan {
public:
    // Names for which `keep` is false are left out, with everything below them.
    using Keep = bool (*)(std::string_view name);

    // Told each directory's path (relative, "" for the content directory) before its names are read.
    using Entering = std::function<void(const std::string& dir)>;

    // `dir`: the directory to scan, relative as above ("" for the content directory itself).
    TreeScan(std::string content_dir, std::string dir, Keep keep, Entering entering = nullptr);

    // Whether `dir` could be opened as a directory; its error otherwise.
    FsResult<Done> opened() const;

    // The next member, a directory before what it holds, names of one directory in byte order; none at
    // the end. A directory that cannot be read is still returned, with nothing below it.
    const TreeMember* next();

private:
    struct Level {
        fs::Fd fd;
        std::string path;  // with a final "/" except at the top
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    void enter(fs::Fd fd, std::string path);

    Keep keep_;
    Entering entering_;
    std::error_code error_;
    std::vector<Level> levels_;
    TreeMember current_;
    std::string current_name_;
};

}  // namespace kovo::storage

namespace kovo::storage {

// The member at `path` (relative, as above) as a scan would report it: a directory or a regular file
// that is no symbolic link; none otherwise or when it is gone. Names are not looked at.
std::optional<TreeMember> member_at(const std::string& content_dir, const std::string& path);

// The bytes of the regular file at `path` (not followed when it is a link), into `into`, when it has
// at most `max` bytes; false otherwise (too large, something else, unreadable).
bool read_member(const std::string& content_dir, const std::string& path, std::string& into, std::size_t max);

}  // namespace kovo::storage
