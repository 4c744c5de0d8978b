#pragma once
// The search index of a content directory: every member's path and, for each file that text search
// reads, a filter of the grams of its text. Built at start-up, then kept by an inotify watch on every
// directory of the tree; every use drains the watch first and applies what it says, so
// an answer never misses a change that finished before it was asked for. When the watch lost changes
// (its queue overflowed) it is built again. Until it is ready, past its memory cap, or when the tree
// cannot be watched whole, it says so and callers scan the tree instead.
//
// The index only narrows the files a search reads: the files it names are read anew and searched, so
// an answer is what a scan would give.

#include "search/fuzzy.hpp"
#include "search/matcher.hpp"
#include "search/ngrams.hpp"
#include "storage/inotify_watch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovo::search {

struct IndexStatus {
    enum State { building, ready, off } state = building;
    std::size_t files = 0;    // indexed so far
    std::size_t bytes = 0;    // of memory the index holds
    std::size_t text = 0;     // bytes of the text it covers
    std::string reason;       // why it is off
};

class SearchIndex {
public:
    // `limit`: the bytes the index may hold; 0 keeps none (every search scans).
    SearchIndex(std::string content_dir, std::size_t limit);
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    IndexStatus status();  // as of now: with what the watch queued applied

    // The files below `dir` ("" for all; relative, no trailing "/") that may hold a line matching
    // `query`, in path order; none when the index cannot say (not ready, off, or a query without
    // grams), so the caller scans.
    std::optional<std::vector<std::string>> candidates(const Query& query, const std::string& dir);

    struct Member {
        std::string_view path;
        bool is_dir;
        std::uint64_t chars;  // path_chars(path)
    };
    // Calls with(members) with every member, in path order, the views valid during the call (the index
    // is locked meanwhile); false when the index is not ready. The list is kept between calls and made
    // again only after members came or went.
    template <class With>
    bool with_members(With with);

private:
    struct Entry {
        bool is_dir = false;
        bool searched = false;  // text that a search reads (not binary, UTF-8, not too large)
        std::optional<GramFilter> filter;
        std::size_t text = 0;  // bytes of that text
    };

    void keep_built();  // the builder's loop: builds, then again whenever the watch lost changes
    void build();
    // With the lock held: the queue drained and applied; false when the index had to turn off.
    bool drain_locked();
    void refresh_locked(const std::string& path);
    void add_tree_locked(const std::string& path);  // a directory and all below it
    void remove_locked(const std::string& path);    // a member and all below it
    void index_file_locked(const std::string& path);
    bool watch_locked(const std::string& dir);
    void turn_off_locked(std::string reason);
    void list_members_locked();  // members_ and member_entries_ made again when stale
    std::size_t cost(const std::string& path, const Entry& entry) const;

    std::string root_;
    std::size_t limit_;
    mutable std::mutex mutex_;
    storage::InotifyWatch inotify_;
    std::map<std::string, Entry> entries_;  // by path; a directory's members follow it
    std::vector<Member> members_;           // of entries_, when not stale
    std::vector<const Entry*> member_entries_;  // the entry of each
    bool members_stale_ = true;
    std::unordered_map<int, std::string> dirs_by_watch_;
    std::unordered_map<std::string, int> watch_by_dir_;
    IndexStatus status_;
    std::string text_;  // a file's bytes while it is indexed
    std::atomic<bool> stopping_ = false;
    std::condition_variable rebuild_;
    std::thread builder_;
};

template <class With>
bool SearchIndex::with_members(With with)
{
    std::lock_guard lock(mutex_);
    if (status_.state != IndexStatus::ready || !drain_locked()) return false;
    list_members_locked();
    with(std::as_const(members_));
    return true;
}

}  // namespace kovo::search
