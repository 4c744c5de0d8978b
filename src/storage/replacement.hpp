#pragma once
// A new version of a file, written beside it with no name (or a hidden one) and put in its place in
// one step, so that readers see the old file or the new one, never a part. Blocking: pool only.

#include "storage/fs_calls.hpp"
#include "storage/storage.hpp"

#include <string>
#include <string_view>

namespace kovo::storage::fs {

// Every name the storage gives a file of its own starts with this; listings leave such names out, so a
// file left by a crash between its link and its rename is never shown.
inline constexpr std::string_view temp_prefix = ".kovo-tmp-";
bool is_temp_name(std::string_view name);

struct Replacement {
    std::string dir_path;   // the directory of the file being replaced
    Fd dir;                 // that directory, held where a name is used beside the file's (see below)
    Fd file;                // the new contents
    std::string name;       // the file's name in the directory
    std::string temp_name;  // the hidden name `file` has in `dir`; empty while it has none
    bool existed = false;   // the name was taken when the replacement was opened
    KeepOld keep_old;       // keeps the file the rename is about to replace
};

// An empty replacement for `target`; a symbolic link at `target` is followed to the file it names, which
// is what gets replaced (unless `options.exclusive`, where any existing name is an error). Fails as opening
// the file for writing would: ENOENT or ENOTDIR for the parent, EISDIR, EACCES, EEXIST with
// `options.exclusive`, ENOENT without `options.create`. An existing file's owner and mode carry over.
// A free name gets an unnamed file linked to it by path; an existing file is replaced through a handle
// on its directory, so that a hidden name and the rename over the old file meet in one directory.
FsResult<Replacement> open_replacement(const std::string& target, const WriteOptions& options);

// Flushes the new contents, asks `check` (if any) about what the name leads to now, and puts them at the
// name: linked there when `exclusive` (EEXIST if the name is taken meanwhile) or when the name was free at
// opening (renamed over what took it meanwhile), else renamed over the old file. This is the one step of
// a whole-file write that replaces or makes the name. On failure nothing is left behind.
FsResult<Done> commit_replacement(Replacement& replacement, bool exclusive, const WriteCheck& check);

// Removes an uncommitted replacement's hidden name, if it has one.
void discard_replacement(Replacement& replacement);

// All of a replacement at once, for contents already in memory: opened, written, committed, and the
// new file's metadata read.
FsResult<WrittenFile> replace_whole(const std::string& target, std::string_view data, const WriteOptions& options,
                                    KeepOld keep_old = {});

}  // namespace kovo::storage::fs
