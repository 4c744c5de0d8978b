#pragma once
// The content directory: the only code that touches the file system. Every call that may wait on a
// device runs on the blocking pool; what the kernel's caches answer is answered at once, on the calling
// thread. Knows no HTTP: errors are std::error_code, sorted into classes by errors.hpp.

#include "common/file_span.hpp"
#include "common/result.hpp"
#include "storage/errors.hpp"
#include "storage/fs_result.hpp"
#include "storage/version_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovo::storage {

namespace asio = boost::asio;

enum class Kind { directory, file, symlink, other };

struct Time {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
};

struct Metadata {
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::optional<Time> mtime, atime, ctime;
    std::optional<Time> btime;  // birth time, where the filesystem reports one
    std::uint64_t inode = 0;
    std::uint64_t device = 0;  // st_dev: a rename works only within one device
    std::uint64_t links = 0;   // names the file has; 0 once it has none
    bool owner_exec = false;
};

// Entity tag without quotes: hex inode-size-mtime_us for files, inode-mtime_us otherwise;
// none when the modification time is unknown or before the epoch.
std::optional<std::string> entity_tag(const Metadata& meta);
// The same tag appended to `out`; false (nothing appended) when there is none.
bool append_entity_tag(std::string& out, const Metadata& meta);

struct DirEntry {
    std::string name;
    Metadata meta;  // link metadata: a symbolic link is reported as a link
};

// An entry of a listing the storage keeps. Entries keep their places while the listing is brought up to
// date name by name: a changed one is rewritten where it is, a removed one stays as a gap, a new one goes
// at the end, so that what a caller made of each entry can be matched to the entries again.
struct KeptEntry {
    DirEntry entry;
    std::uint64_t stamp = 0;  // the listing's refresh count when this entry last changed
    bool gone = false;
};
using KeptEntries = std::vector<KeptEntry>;

// A listing the storage keeps, as it stands now. Two states of one listing have the same serial; what
// changed between them has a stamp above the earlier one's refresh count.
struct ListingState {
    std::uint64_t serial = 0;     // which listing: one read whole again is another
    std::uint64_t refreshes = 0;  // how often it was brought up to date name by name
    std::shared_ptr<const KeptEntries> entries;  // gaps included
};

// Entries in the order the operating system yields them, "." and ".." left out.
class DirectoryReader {
public:
    virtual ~DirectoryReader() = default;
    // Up to `max` more entries; an empty vector means the end. Entries whose metadata fails are skipped.
    virtual asio::awaitable<FsResult<std::vector<DirEntry>>> next(std::size_t max) = 0;
    // The listing this reader hands out, when the storage keeps it; none from readers that read the disk.
    virtual const ListingState* kept() const { return nullptr; }
};

class ReadFile {
public:
    virtual ~ReadFile() = default;
    // Reads n bytes at the current offset, fewer only at the end of the file (0: at the end), at most 16384
    // bytes per system call. What the page cache holds costs no trip to the pool, the rest one trip.
    virtual asio::awaitable<FsResult<std::size_t>> read(char* buf, std::size_t n) = 0;
    virtual asio::awaitable<FsResult<Done>> seek(std::uint64_t offset) = 0;
    virtual asio::awaitable<FsResult<Metadata>> metadata() = 0;
    // The open descriptor, owned by this object; -1 for none.
    virtual int descriptor() const { return -1; }
    // A stretch of the file lent for sending it without copying it, its pages answered for by this object
    // (storage/file_pages.hpp) while it lives; none for a file that cannot be sent so.
    virtual std::optional<FileSpan> span(std::uint64_t /*offset*/, std::uint64_t /*length*/) const
    {
        return std::nullopt;
    }
};

// Asked on the pool about what a write would change: the metadata of what its name leads to, following
// links; null for a free name. An error refuses the write with that error.
using WriteCheck = std::function<std::error_code(const Metadata* current)>;

struct WriteOptions {
    bool create = true;      // false: the file must exist already
    bool exclusive = false;  // the file must not exist yet
    bool whole = true;       // whole-file write; false: write in place from `offset`
    std::uint64_t offset = 0;
    // Asked as the write opens and, with `check_again`, once more right before a whole-file write
    // replaces the file.
    WriteCheck check = nullptr;
    bool check_again = false;
    Cause cause = Cause::webdav;  // what the version kept of a replaced file is marked with
};

// A whole-file write goes to an unnamed file beside the target and replaces the target only at
// commit(), so a failed or abandoned write leaves the old file as it was. A partial write changes
// the file in place.
class WriteFile {
public:
    virtual ~WriteFile() = default;
    virtual asio::awaitable<FsResult<Done>> write(std::string_view data) = 0;
    virtual asio::awaitable<FsResult<Done>> commit() = 0;
    // Lets go of an uncommitted whole-file write: once this returns, the space it held is free, so a
    // write refused for a full disk does not refuse the next one too.
    virtual asio::awaitable<void> abandon() { co_return; }
};

// The resource path of a directory as walks report it and the protocol writes it: with its final "/".
std::string as_collection(std::string path);

// What a walk over a tree could not do, item by item.
struct TreeFailure {
    std::string path;  // resource path; a directory's ends with "/"
    std::error_code error;
};

struct TreeRemoval {
    bool removed = false;  // the tree's own path is gone
    std::vector<TreeFailure> failures;
};

// A name looked at for reading: its metadata (following links) and, when it is a regular file, the
// file open for reading, its metadata read from the open file.
struct OpenedFile {
    Metadata meta;
    std::unique_ptr<ReadFile> file;  // none unless a regular file
};

// A file written whole in one go.
struct WrittenFile {
    bool created = false;  // the name was free before
    Metadata meta;         // of the new contents
};

class MetadataCache;

// One per content directory, built at start-up and shared by everything that reaches it, so that what
// one caller changes the others see at once.
class Storage {
public:
    // With a version store, every regular file a call replaces or removes is kept there first.
    explicit Storage(std::string content_dir, std::shared_ptr<VersionStore> versions = nullptr);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // content_dir + "/" + the resource path without its leading and trailing "/"; content_dir itself for
    // "/". An empty content_dir gives "", which names no file (never the file-system root).
    std::string file_path(std::string_view resource_path) const;

    // Whether calls may be answered from the kernel's caches on the calling thread: only when the content
    // directory and everything mounted below it (as found at construction) are local file systems.
    bool answers_from_caches() const { return cached_; }

    asio::awaitable<FsResult<Metadata>> metadata(std::string_view path) const;       // follows links
    // metadata() without a coroutine when the cache or the kernel's caches answer; none when only the
    // pool can (then call metadata()).
    std::optional<FsResult<Metadata>> try_metadata(std::string_view path) const;
    asio::awaitable<FsResult<Metadata>> link_metadata(std::string_view path) const;  // does not
    asio::awaitable<FsResult<std::unique_ptr<DirectoryReader>>> open_directory(std::string_view path) const;
    asio::awaitable<FsResult<std::unique_ptr<ReadFile>>> open_read(std::string_view path) const;
    // One open where the name is known to be a regular file (opening anything else may act on it:
    // a device, a pipe's writer); otherwise its metadata first.
    asio::awaitable<FsResult<OpenedFile>> open_file(std::string_view path) const;
    // open_file() without a coroutine when the cache or the kernel's caches answer; none when only the
    // pool can (then call open_file()). A file read recently is served from a descriptor the cache kept.
    std::optional<FsResult<OpenedFile>> try_open_file(std::string_view path) const;
    asio::awaitable<FsResult<std::unique_ptr<WriteFile>>> open_write(std::string_view path,
                                                                     WriteOptions options) const;
    // A whole-file write of contents already in memory, in one trip to the pool: opened as open_write
    // with these options (`whole` and `offset` aside), written, flushed and put in place as commit() does.
    asio::awaitable<FsResult<WrittenFile>> write_whole(std::string_view path, std::string_view data,
                                                       WriteOptions options = {}) const;
    asio::awaitable<FsResult<Done>> make_directory(std::string_view path) const;  // 0700 before umask
    asio::awaitable<FsResult<Done>> remove_file(std::string_view path) const;     // a link, never its target
    asio::awaitable<FsResult<Done>> remove_directory(std::string_view path) const;  // empty only
    // One rename. With replace=false an existing destination is an error (EEXIST), never overwritten.
    asio::awaitable<FsResult<Done>> rename(std::string_view from, std::string_view to, bool replace) const;
    // Copies a file's contents (clone, then in-kernel copy, then read/write) with the source's mode.
    // The copy is made beside the destination, flushed, and renamed over it only when complete.
    asio::awaitable<FsResult<Done>> copy_file(std::string_view from, std::string_view to) const;
    // A whole-file write (as write_whole, with these options) of the bytes of `source`, a file outside the
    // content directory such as a kept version, copied (or cloned) so that the two never share a file.
    // A file it creates gets the mode of `source`.
    asio::awaitable<FsResult<WrittenFile>> write_copy(std::string source, std::string_view path,
                                                      WriteOptions options = {}) const;

    // The walks below run whole in one trip to the pool, in the order the directories yield their entries.
    // Removes a file, or a directory and everything below it, never following links. Members that cannot
    // go are reported and the walk goes on; a directory that kept a member stays, unreported.
    asio::awaitable<TreeRemoval> remove_tree(std::string_view path, bool directory) const;
    // Copies everything below the directory `from` into `to`, a directory made for the copy: links to
    // files are followed, linked directories are not copied. As no file is replaced there, each copy is
    // made at its name (a failed one is removed again) and the file system is flushed once at the end
    // rather than once per file. Failures are reported under their destination; an unreadable `from`
    // as `report_as`.
    asio::awaitable<std::vector<TreeFailure>> copy_tree(std::string_view from, std::string_view to,
                                                        std::string_view report_as) const;

    // The metadata cache, when the tree is local; none otherwise. For tests.
    const MetadataCache* cache() const { return cache_.get(); }
    // What keeps the file at `path` before a change of this cause drops it.
    KeepOld keep_old(std::string_view path, Cause cause, bool in_place = false) const
    {
        return KeepOld{versions_, std::string(path), cause, in_place};
    }

private:
    void forget(std::string_view path) const;  // a change this server made: the cache must not keep it
    // The metadata through the kernel's caches, kept by the cache; none when that would block.
    std::optional<FsResult<Metadata>> quick_metadata(std::string_view path, bool* link) const;

    std::string root_;
    bool cached_ = false;
    std::shared_ptr<MetadataCache> cache_;
    std::shared_ptr<VersionStore> versions_;
};

}  // namespace kovo::storage
