#pragma once
// Kept versions of the content directory's files: the bytes an overwrite or a removal was about to
// drop, kept in a directory outside the served tree. Blocking: call keep() and the look-ups from the
// blocking pool; thinning runs on a thread of its own, off the request path.
//
// The names on disk are the index: each version is one regular file in `<dir>/files/`, named
// `ID.CAUSE.PATH` (ID: the time it was kept, in hex nanoseconds, and a random part; PATH: its resource
// path with "%" and "/" escaped as %25 and %2F), or, when that name would be too long, `ID.CAUSE` in
// `<dir>/files/P/` for the file at resource path P. A version appears under that name in one step, by a hard link of the old file or by the rename
// of a finished copy out of `<dir>/tmp/`, so it is never torn and nothing else needs to agree with it:
// a kill at any moment leaves at most a copy in `tmp/`, removed at the next open, and the index in
// memory is rebuilt from the names at every open.

#include "storage/fs_result.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovo::storage {

// What made a version: a save of the editor, a WebDAV write (PUT, PATCH, COPY), a removal, a move over
// the file, a restore of an older version.
enum class Cause { save, webdav, remove, move, restore };
std::string_view cause_name(Cause cause);  // "save", "webdav", "delete", "move", "restore"

struct Version {
    std::string id;         // also orders versions by time
    std::string path;       // resource path, "/" first
    std::int64_t time = 0;  // when it stopped being the file, ns since the epoch
    std::uint64_t size = 0;
    Cause cause = Cause::save;
};

// How long versions stay, and how much they may take.
struct Retention {
    std::uint64_t max_size = 1ull << 30;     // bytes of all versions together
    std::uint64_t large_file = 64ull << 20;  // versions larger than this: only a file's newest is kept
};

// A version as retention sees it: which file (any number the caller gives each), when, how large.
struct Aged {
    std::size_t file = 0;
    std::int64_t time = 0;
    std::uint64_t size = 0;
};

// The versions to drop from `all` at `now` (ns), as indices into it: every version of the last 24 hours
// stays; older ones one per hour for 7 days, one per day for 90 days, none after; of a file's versions
// larger than `large_file` only the newest stays; then, while the rest is over `max_size`, the oldest
// go, a file's newest version last of all.
std::vector<std::size_t> versions_to_drop(const std::vector<Aged>& all, std::int64_t now, const Retention& retention);

class VersionStore {
public:
    using Clock = std::function<std::int64_t()>;  // ns since the epoch

    struct Options {
        std::string dir;  // made (0700) if missing
        Retention retention;
        Clock clock;              // the system clock when empty
        bool thin_itself = true;  // a thread thins after changes and every hour; off: call thin()
    };

    // Opens the store, reading its index or rebuilding it, and removes what an interrupted keep or drop
    // left behind.
    static FsResult<std::shared_ptr<VersionStore>> open(Options options);
    ~VersionStore();
    VersionStore(const VersionStore&) = delete;
    VersionStore& operator=(const VersionStore&) = delete;

    // Keeps the file `name` of the directory `dir` (a descriptor) as the version of `path` it is now,
    // when it is a regular file: by a hard link when the file has no other name and the store is on its
    // file system, else by a copy (a clone where the file system shares blocks). False when there was
    // nothing to keep; an error when it could not be kept (the caller's change goes on regardless).
    // With `copy`, always by a copy, following a symbolic link: for a file about to be changed in place.
    // The version kept, if any.
    FsResult<std::optional<Version>> keep(int dir, const char* name, std::string_view path, Cause cause,
                                          bool copy = false);
    // Drops a version kept for a change that then failed: a link of a file still in place would let
    // later writes to that file change it.
    void discard(const Version& version) { drop({version}); }

    std::vector<Version> history(std::string_view path) const;  // newest first
    std::vector<Version> removed() const;                       // every removal, newest first
    std::optional<Version> find(std::string_view id) const;
    std::uint64_t total_size() const;

    // Where the bytes of a version are, below the store's directory.
    static std::string file_of(const Version& version);
    const std::string& dir() const { return dir_; }

    // Applies the retention now.
    void thin();

private:
    explicit VersionStore(Options options);
    FsResult<Done> load();
    FsResult<Done> keep_link(int dir, const char* name, const Version& version);
    FsResult<std::optional<Version>> keep_copy(int dir, const char* name, Version version, bool follow);
    // A version in the index: the time and random tag its id is made of, and the rest of its record.
    struct Kept {
        std::int64_t time = 0;
        std::uint32_t tag = 0;
        Cause cause = Cause::save;
        std::uint64_t size = 0;
        auto key() const { return std::pair(time, tag); }
    };
    static Version version_of(const std::string& path, const Kept& kept);
    void add(const Version& version);
    void drop(const std::vector<Version>& versions);
    void remove_empty_folders(const std::string& at) const;  // the folders of `at` left empty
    void thinning_loop();
    std::int64_t now() const;

    std::string dir_;
    Retention retention_;
    Clock clock_;
    int root_fd_ = -1;  // the store's directory

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Kept>, std::less<>> by_path_;  // each file's versions, oldest first
    std::uint64_t total_ = 0;

    std::condition_variable wake_;
    bool changed_ = false;
    bool stopping_ = false;
    std::thread thinner_;
};

// The version a change is about to drop, kept just before the change: the file `name` of `dir` as the
// version of resource path `path`. Nothing without a store; a version that cannot be kept does not
// stop the change. Blocking: pool only.
struct KeepOld {
    std::shared_ptr<VersionStore> store;  // none: nothing is kept
    std::string path;
    Cause cause = Cause::webdav;
    bool copy = false;  // the change is made in place
    std::optional<Version> operator()(int dir, const char* name) const;

    // Keeps `name` of `dir`, then makes the change (a call that returns 0, or -1 with errno set); a
    // change that fails takes its version back, as the file is still there under its name.
    template <class Change>
    int around(int dir, const char* name, Change change) const
    {
        auto kept = (*this)(dir, name);
        int done = change();
        if (done != 0 && kept) {
            int error = errno;
            store->discard(*kept);
            errno = error;
        }
        return done;
    }
};

}  // namespace kovo::storage
