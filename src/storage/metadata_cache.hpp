#pragma once
// What the storage learnt about names below the content directory, kept per directory so that GET and
// PROPFIND need not ask the kernel again: each name's metadata (or that it is missing), and whole
// listings. Kept true by inotify: every lookup first drains the queue, so a change another process
// finished before the request began is always seen; an overflow drops everything; this server's own
// changes are dropped synchronously by changed(). What inotify cannot see (a write through a hard link
// in a directory not watched) is seen once the entry expires, 2 s after it was read.
//
// Paths are relative to the content directory, without leading or trailing "/" ("" is the directory
// itself). Every cached directory has a watch, and so do all directories above it, so that a rename
// of any of them is seen. Memory is bounded (least recently used directories go first), and so are
// watches: when none can be had, nothing is cached and every call asks the kernel.

#include "storage/inotify_watch.hpp"
#include "storage/storage.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovo::storage {

using Listing = std::vector<DirEntry>;

class MetadataCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto expiry = std::chrono::seconds(2);
    static constexpr std::size_t default_limit = std::size_t(64) << 20;
    // Watches count against a limit shared by all of the user's processes: few directories at a time.
    static constexpr std::size_t max_directories = 4096;
    // A longer listing is not kept: collecting it would make reading a huge directory cost memory in
    // its size, and keeping it would push every other directory out.
    static constexpr std::size_t max_listing = 12000;

    // `root`: the content directory as the storage names it.
    explicit MetadataCache(std::string root, std::size_t limit = default_limit);
    // The process's one cache for `root`, so that every storage over a directory (WebDAV's, the file
    // API's) forgets at once what any of them changed, and watches each directory once.
    static std::shared_ptr<MetadataCache> shared(const std::string& root);

    // The metadata of `path` following links (never known for a symbolic link), or its error (ENOENT).
    std::optional<FsResult<Metadata>> metadata(std::string_view path);
    // Taken before the kernel is asked about `path` (a name, or the directory a listing is of); the
    // answer is kept only when nothing changed there since. None: nothing about `path` can be kept.
    struct Ticket {
        std::string dir;
        std::uint64_t generation = 0;
    };

    // The complete listing of the directory `path`, link metadata, "." and ".." left out; with the
    // ticket under which text derived from it may be kept.
    struct KeptListing {
        std::shared_ptr<const Listing> entries;
        Ticket ticket;
    };
    std::optional<KeptListing> listing(std::string_view path);
    // Text made from a kept listing, by key; kept, and found, only while the listing is current.
    std::shared_ptr<const std::string> derived(const Ticket& ticket, std::string_view key);
    void keep_derived(const Ticket& ticket, std::string key, std::string text);
    std::optional<Ticket> ticket(std::string_view path, bool listing);
    void remember(const Ticket& ticket, std::string_view path, const FsResult<Metadata>& answer);
    void remember_listing(const Ticket& ticket, Listing entries);

    // This server changed `path` (created, wrote, removed or renamed it): forget it, everything below
    // it, and the metadata of the directories above whose times it changed.
    void changed(std::string_view path);

    std::size_t bytes() const;
    std::size_t directories() const;

private:
    struct Record {
        int wd = -1;
        std::uint64_t generation = 0;
        Clock::time_point filled{};  // when the oldest thing kept was read
        bool empty = true;
        std::optional<Metadata> self;  // the directory's own metadata
        std::unordered_map<std::string, FsResult<Metadata>> names;
        std::shared_ptr<const Listing> listing;
        std::map<std::string, std::shared_ptr<const std::string>, std::less<>> derived;
        std::size_t bytes = 0;
        std::list<std::string>::iterator lru;
    };
    using Records = std::map<std::string, Record, std::less<>>;

    void drain();
    Record* fresh(std::string_view dir);  // after drain(): the record, cleared when expired
    Record* current(const Ticket& ticket);  // after drain(): the record, if unchanged since the ticket
    Record* watched(const std::string& dir);  // creates the record and those above it, with watches
    void clear(Record& record);
    void drop_below(std::string_view dir, bool itself);  // records at and under dir
    void erase(Records::iterator at);
    void account(Record& record, std::size_t bytes);
    Record* filling(const Ticket& ticket);  // current(), its expiry counted from now if it was empty

    std::string root_;
    std::size_t limit_;
    mutable std::mutex mutex_;
    InotifyWatch inotify_;
    Records records_;
    std::unordered_map<int, std::string> by_watch_;
    std::list<std::string> lru_;  // most recently used first
    std::size_t bytes_ = 0;
};

}  // namespace kovo::storage
