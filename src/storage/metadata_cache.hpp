#pragma once
// What the storage learnt about names below the content directory, kept per directory so that GET and
// PROPFIND need not ask the kernel again: each name's metadata (or that it is missing), an open
// descriptor of files recently read, and whole listings. Kept true by inotify: every lookup first drains
// the queue, so a change another process finished before the request began is always seen; an event
// naming a member forgets that member only (a listing then asks the kernel about that one name again);
// an overflow drops everything; this server's own changes are dropped synchronously by changed(). What
// inotify cannot see (a write through a hard link in a directory not watched) is seen once the directory
// expires, 2 s after the first thing kept there was read.
//
// Paths are relative to the content directory, without leading or trailing "/" ("" is the directory
// itself). Every cached directory has a watch, and so do all directories above it, so that a rename
// of any of them is seen; the directory holding the content directory has one for its name. Memory is
// bounded (least recently used directories go first), and so are watches: when none can be had,
// nothing is cached and every call asks the kernel.
//
// Lookups run side by side on the I/O threads (a shared lock) whenever no event waits in the queue; the
// queue is read, and what it says applied, only under the exclusive lock, so a lookup that found the
// queue empty gets its shared lock only once the events read before are applied.

#include "storage/cached_calls.hpp"
#include "storage/inotify_watch.hpp"
#include "storage/storage.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
    // Kept descriptors: a few hundred, and never more than a sixteenth of the descriptors the process may
    // open, so that connections never run short because of them.
    static constexpr std::size_t max_descriptors = 256;
    // More changed names than this and a listing is read again whole rather than name by name.
    static constexpr std::size_t max_stale = 256;

    // `root`: the content directory as the storage names it.
    explicit MetadataCache(std::string root, std::size_t limit = default_limit);
    ~MetadataCache();
    MetadataCache(const MetadataCache&) = delete;
    MetadataCache& operator=(const MetadataCache&) = delete;

    // The metadata of `path` following links (never known for a symbolic link), or its error (ENOENT).
    std::optional<FsResult<Metadata>> metadata(std::string_view path);
    // What a GET needs of `path`: its metadata and, for a regular file read recently, its open descriptor.
    struct Known {
        FsResult<Metadata> meta;
        std::shared_ptr<const fs::ReadDescriptor> open;  // none when not kept
    };
    std::optional<Known> file(std::string_view path);

    // Taken before the kernel is asked about `path` (a name, or the directory a listing is of); the
    // answer is kept only when nothing changed there since. None: nothing about `path` can be kept.
    struct Ticket {
        std::string dir;
        std::uint64_t generation = 0;
    };

    // The listing of the directory `path`, link metadata, "." and ".." left out, gaps included; with the
    // ticket under which it may be refreshed. `stale`: members changed since, to be asked about and
    // handed to refresh() before the listing may be used.
    struct KeptListing {
        ListingState state;
        Ticket ticket;
        std::vector<std::string> stale;
    };
    std::optional<KeptListing> listing(std::string_view path);
    // The link metadata of stale members, in the order listing() named them; none when anything changed
    // meanwhile or the listing is better read again whole. Then the listing is current.
    std::optional<KeptListing> refresh(const Ticket& ticket, const std::vector<FsResult<Metadata>>& answers);

    std::optional<Ticket> ticket(std::string_view path, bool listing);
    void remember(const Ticket& ticket, std::string_view path, const FsResult<Metadata>& answer);
    // As remember(), with the file's open descriptor (its metadata read from it) kept for the next reads.
    void remember_open(const Ticket& ticket, std::string_view path, const Metadata& meta,
                       std::shared_ptr<fs::ReadDescriptor> open);
    void remember_listing(const Ticket& ticket, Listing entries);

    // This server changed `path` (created, wrote, removed or renamed it): forget it, everything below
    // it, and the metadata of the directories above whose times it changed.
    void changed(std::string_view path);

    std::size_t bytes() const;
    std::size_t directories() const;
    std::size_t descriptors() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Name {
        FsResult<Metadata> meta;
        std::shared_ptr<const fs::ReadDescriptor> open;
    };
    struct Record {
        int wd = -1;
        std::uint64_t generation = 0;
        Clock::time_point filled{};  // when the oldest thing kept was read
        bool empty = true;
        std::optional<Metadata> self;  // the directory's own metadata
        std::unordered_map<std::string, Name, Hash, std::equal_to<>> names;
        std::size_t descriptors = 0;  // of names
        std::shared_ptr<KeptEntries> listing;
        std::uint64_t serial = 0;     // of the listing
        std::uint64_t refreshes = 0;  // of the listing
        std::size_t gaps = 0;         // gone entries in it
        std::unordered_set<std::string, Hash, std::equal_to<>> stale;  // members to ask about again
        std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> places;  // name -> entry, once refreshed
        std::size_t names_bytes = 0;    // what names costs
        std::size_t listing_bytes = 0;  // what the listing and its stale names cost
        std::size_t bytes = 0;          // in all
        Record* parent = nullptr;       // the directory above, whose record lives as long as this one
        // Where it stands among the least recently used: the exclusive lock moves it (and those above) to
        // the front; a lookup under the shared lock only marks it and those above as used, and a marked
        // record next in line to go gets a second chance instead.
        std::list<std::string>::iterator lru;
        mutable std::atomic<bool> used = false;
    };
    using Records = std::map<std::string, Record, std::less<>>;

    // Holds the lock with the inotify queue drained; descriptors dropped meanwhile close after unlocking.
    class Locked;

    // `look` at the record of `dir` (none when not kept) with every event queued before the call applied:
    // under the shared lock when no event waits and the record has not expired, else under Locked.
    template <class Look>
    auto look_up(std::string_view dir, Look look) -> decltype(look(nullptr));
    static bool expired(const Record& record, Clock::time_point now);
    static void mark_used(const Record& record);
    void to_front(Record& record);  // and those above it, so that no record is above a more recent one

    void drain();
    void member_changed(Record& record, std::string_view name);
    Record* fresh(std::string_view dir);  // after drain(): the record, cleared when expired
    Record* current(const Ticket& ticket);  // after drain(): the record, if unchanged since the ticket
    Record* watched(const std::string& dir);  // creates the record and those above it, with watches
    Record* watch(const std::string& dir, Record* parent);  // a new record for dir, below parent
    void clear(Record& record);
    void clear_listing(Record& record);
    void forget_name(Record& record, std::string_view name);
    void drop_below(std::string_view dir, bool itself);  // records at and under dir
    void erase(Records::iterator at);
    void recount(Record& record);
    Record* filling(const Ticket& ticket);  // current(), its expiry counted from now if it was empty
    KeptListing kept(const Record& record, std::string_view dir) const;
    void make_room_for_descriptor();
    void drop_descriptors(Record& record);  // its names' metadata stays
    void close_expired();  // the sweeper's loop

    std::string root_;
    // The directory holding the tree is watched for the tree's own name, so that the tree removed or
    // replaced as a whole is seen at once: the tree's own watch reports its removal only once nothing
    // holds it open, a file kept open below it included.
    std::optional<int> above_root_;
    std::string root_name_;
    std::size_t limit_;
    std::size_t descriptor_limit_ = max_descriptors;  // as found when a descriptor was last kept
    mutable std::shared_mutex mutex_;
    InotifyWatch inotify_;
    Records records_;
    std::unordered_map<int, std::string> by_watch_;
    std::list<std::string> lru_;  // most recently used first
    std::size_t bytes_ = 0;
    std::size_t descriptors_ = 0;
    std::uint64_t listings_ = 0;  // listings kept so far, for their serials
    std::vector<std::shared_ptr<const fs::ReadDescriptor>> dropped_;  // to close once the lock is released
    // While descriptors are kept, a thread closes those of expired directories, so that an idle server
    // holds no file open (nor a removed file's blocks) for longer than the expiry.
    std::thread sweeper_;
    std::condition_variable_any sweep_;
    bool stopping_ = false;
};

}  // namespace kovo::storage
