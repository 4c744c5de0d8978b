/*
 * A builder thread scans the tree in batches into entries_, a map sorted by path, and sets the
 * state to ready. From then on the callers keep it current: status(), candidates() and
 * with_members() drain the inotify queue on their own thread and reread from disk what it names
 * before they answer. mutex_ guards the map, the two watch tables and the counters, and methods
 * ending in _locked need it held once the builder runs. Lost events empty everything and hand the
 * work back to the builder, while a passed limit or a refused watch leaves the index off.
 */
#include "search/index.hpp"

#include "common/blocking.hpp"
#include "fileapi/query_path.hpp"
#include "search/skips.hpp"
#include "storage/replacement.hpp"  // is_temp_name
#include "storage/tree_scan.hpp"

#include <sys/inotify.h>

#include <set>

namespace kovo::search {

namespace {

// What a map node, its place in the list of members and their bookkeeping cost besides the path and
// the filter.
constexpr std::size_t entry_overhead = 128;

// The root directory is "", so its members get no leading slash: "" and "a" give "a", while "a"
// and "b" give "a/b".
std::string join(const std::string& dir, std::string_view name)
{
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// Strictly below: neither "a" itself nor "ab" is below "a", but "a/b" is. With an empty `dir`
// every path counts.
bool is_below(std::string_view path, std::string_view dir)
{
    return dir.empty() || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

SearchIndex::SearchIndex(std::string content_dir, std::size_t limit) : root_(std::move(content_dir)), limit_(limit)
{
    // Both early returns leave builder_ unstarted, so the state stays off for the object's whole
    // life. No lock is needed yet, as no other thread knows the object.
    if (limit_ == 0) {
        turn_off_locked("the index is switched off");
        return;
    }
    if (!inotify_.usable()) {
        turn_off_locked("the tree cannot be watched");
        return;
    }
    builder_ = std::thread([this] { keep_built(); });
}

SearchIndex::~SearchIndex()
{
    {
        // Set under the lock although it is atomic: otherwise the builder could test its wait
        // condition, miss the notify and sleep on, and join() would hang.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    rebuild_.notify_all();
    if (builder_.joinable()) builder_.join();
}

void SearchIndex::keep_built()
{
    for (;;) {
        build();
        std::unique_lock lock(mutex_);
        // If the drain at the end of build() found events lost, the state is already building
        // again, so this wait returns at once and no wake-up is missed.
        rebuild_.wait(lock, [this] { return stopping_ || status_.state == IndexStatus::building; });
        if (stopping_) return;
    }
}

IndexStatus SearchIndex::status()
{
    std::lock_guard lock(mutex_);
    // During a build the events stay queued; build() applies them itself once the whole tree is in
    // the map.
    if (status_.state == IndexStatus::ready) drain_locked();
    return status_;
}

// Takes the lock for one directory or one batch at a time, so that status() can report progress
// meanwhile. It starts from empty tables, either new ones or those turn_off_locked() has cleared.
void SearchIndex::build()
{
    bool watched = true;
    auto entering = [this, &watched](const std::string& dir) {
        std::lock_guard lock(mutex_);
        watched = watched && watch_locked(dir);
    };
    storage::TreeScan scan(root_, "", fileapi::page_can_send, entering);
    // The scan lists a batch; its files are read and their filters made by threads of the blocking
    // pool, as many as the process may run on; the batch goes in under one lock, in the scan's order.
    constexpr std::size_t batch_size = 256;
    std::vector<std::pair<std::string, Entry>> batch;
    for (bool more = true; more;) {
        batch.clear();
        while (batch.size() < batch_size) {
            const storage::TreeMember* member = scan.next();
            if (!member) {
                more = false;
                break;
            }
            batch.emplace_back(member->path, Entry{member->is_dir, false, std::nullopt, 0});
        }
        if (stopping_) return;
        constexpr std::size_t part = 16;
        // Rounded up: 40 members make 3 parts, the last with 8, and an empty batch makes none.
        // Each part writes its own members of the batch, so no lock is held while files are read.
        for_each_part((batch.size() + part - 1) / part, [&](std::size_t p) {
            thread_local std::string text;
            for (std::size_t i = p * part; i < std::min(batch.size(), (p + 1) * part); ++i) {
                auto& [path, entry] = batch[i];
                // A file that is skipped here still goes into the map without a filter, because
                // with_members() lists every member and not just the searched ones.
                if (entry.is_dir || !storage::read_member(root_, path, text, max_file_size) || !is_searched_text(text))
                    continue;
                entry.searched = true;
                entry.filter.emplace(text);
                entry.text = text.size();
            }
        });

        std::lock_guard lock(mutex_);
        if (status_.state == IndexStatus::off) return;
        // The last batch passes here too, even an empty one, so a watch refused at the very end of
        // the scan is still noticed.
        if (!watched) return turn_off_locked("the tree has more folders than inotify may watch");
        for (auto& [path, entry] : batch) {
            // Worked out before the path and the entry are moved from.
            std::size_t added = cost(path, entry);
            if (status_.bytes + added > limit_) return turn_off_locked("the index would pass its memory limit");
            status_.bytes += added;
            status_.text += entry.text;
            status_.files += !entry.is_dir;
            entries_.emplace(std::move(path), std::move(entry));
        }
        members_stale_ = true;
    }
    std::lock_guard lock(mutex_);
    if (!scan.opened()) return turn_off_locked("the content directory cannot be read");
    // Has to come before the drain: add_tree_locked() stops early and drain_locked() returns false
    // in any state but ready.
    status_.state = IndexStatus::ready;
    drain_locked();  // what changed while the index was built
}

// Added when an entry comes and subtracted when it goes, so it must give the same value both times
// or the unsigned total drifts. A directory "src" costs 128 + 3 = 131.
std::size_t SearchIndex::cost(const std::string& path, const Entry& entry) const
{
    return entry_overhead + path.size() + (entry.filter ? entry.filter->bytes() : 0);
}

// Also serves as the reset before a rebuild. It invalidates every iterator into entries_ and the
// watch tables, so callers return straight after it or touch none of them again.
void SearchIndex::turn_off_locked(std::string reason)
{
    status_.state = IndexStatus::off;
    status_.reason = std::move(reason);
    status_.bytes = status_.text = status_.files = 0;
    entries_.clear();
    members_stale_ = true;
    for (const auto& [wd, dir] : dirs_by_watch_) inotify_.remove(wd);
    dirs_by_watch_.clear();
    watch_by_dir_.clear();
}

bool SearchIndex::watch_locked(const std::string& dir)
{
    auto wd = inotify_.add(dir.empty() ? root_.c_str() : (root_ + "/" + dir).c_str());
    if (!wd) return false;
    // The path now names another directory, say watch 7 instead of 3. Forgetting 3 keeps its late
    // events from being taken for changes in the new one.
    if (auto known = watch_by_dir_.find(dir); known != watch_by_dir_.end() && known->second != *wd)
        dirs_by_watch_.erase(known->second);
    // The same directory under a new name (renamed within the tree) keeps its watch.
    if (auto old = dirs_by_watch_.find(*wd); old != dirs_by_watch_.end() && old->second != dir)
        watch_by_dir_.erase(old->second);
    dirs_by_watch_[*wd] = dir;
    watch_by_dir_[dir] = *wd;
    return true;
}

// Events serve only to name paths; what happened to each is read from the disk. The set turns many
// events on one name into a single refresh and puts a directory before its members.
bool SearchIndex::drain_locked()
{
    std::set<std::string> changed;
    bool lost = false;
    bool read = inotify_.drain([&](const storage::InotifyWatch::Event& event) {
        if (event.wd < 0) {
            lost = true;
            return;
        }
        auto dir = dirs_by_watch_.find(event.wd);
        // Events left over from removed watches find no directory and are dropped. An event
        // without a name concerns the watched directory itself and not a member.
        if (dir == dirs_by_watch_.end() || event.name.empty()) return;
        changed.insert(join(dir->second, event.name));
    });
    if (!read || lost) {
        // Changes came faster than they could be read: what is kept cannot be trusted; built again.
        turn_off_locked("");
        // Must follow turn_off_locked(), which sets the state to off.
        status_.state = IndexStatus::building;
        rebuild_.notify_all();
        return false;
    }
    // Whatever went first, so that a name taken over by a directory moved within the tree finds its
    // watch free.
    std::vector<std::string> present;
    for (const std::string& path : changed) {
        // Without a "/" rfind() gives npos, and npos + 1 is 0, so the whole path is the name.
        std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        bool shown = !storage::fs::is_temp_name(name) && fileapi::page_can_send(name);
        if (shown && storage::member_at(root_, path)) present.push_back(path);
        else remove_locked(path);
    }
    for (const std::string& path : present) refresh_locked(path);
    // A refresh may have passed the memory limit or been refused a watch, so the state is looked
    // at again.
    return status_.state == IndexStatus::ready;
}

void SearchIndex::refresh_locked(const std::string& path)
{
    // Asked again, since the member may have gone after the first pass saw it.
    auto member = storage::member_at(root_, path);
    if (!member) return remove_locked(path);
    auto known = entries_.find(path);
    if (member->is_dir) {
        // A directory seen before keeps its watch; a new one (or one put in its place) is read whole.
        auto watch = watch_by_dir_.find(path);
        if (known != entries_.end() && known->second.is_dir && watch != watch_by_dir_.end()) {
            // Copied because watch_locked() overwrites the table's value. inotify gives the same
            // number for the same directory, so an unchanged one means its members report their
            // own changes and need no rereading.
            int before = watch->second;
            if (watch_locked(path) && watch_by_dir_[path] == before) return;
        }
        remove_locked(path);
        return add_tree_locked(path);
    }
    // index_file_locked() replaces a single entry, so the members of a directory that became a
    // file must go first.
    if (known != entries_.end() && known->second.is_dir) remove_locked(path);
    index_file_locked(path);
}

// The caller has removed `path` beforehand; an entry still there would be counted twice in the
// bytes.
void SearchIndex::add_tree_locked(const std::string& path)
{
    bool watched = true;
    // Takes no lock, unlike its counterpart in build(): the caller holds the mutex, which is not
    // recursive.
    auto entering = [this, &watched](const std::string& dir) { watched = watched && watch_locked(dir); };
    storage::TreeScan scan(root_, path, fileapi::page_can_send, entering);
    if (!scan.opened()) return;
    members_stale_ = true;
    Entry self{true, false, std::nullopt, 0};
    status_.bytes += cost(path, self);
    entries_.insert_or_assign(path, std::move(self));
    while (const storage::TreeMember* member = scan.next()) {
        if (member->is_dir) {
            Entry dir{true, false, std::nullopt, 0};
            status_.bytes += cost(member->path, dir);
            entries_.insert_or_assign(member->path, std::move(dir));
        } else {
            index_file_locked(member->path);
        }
        // index_file_locked() may have turned the index off and emptied it; going on would fill it
        // again.
        if (status_.state != IndexStatus::ready) return;
    }
    if (!watched) turn_off_locked("the tree has more folders than inotify may watch");
}

// "0" is the character right after "/" in ASCII, so path + "0" bounds everything starting with
// path + "/". `path` must not refer to a key of entries_, as it is still read after the first
// erase.
void SearchIndex::remove_locked(const std::string& path)
{
    auto at = entries_.find(path);
    if (at == entries_.end()) return;
    members_stale_ = true;
    bool is_dir = at->second.is_dir;
    auto end = std::next(at);
    if (is_dir) {
        // The members of "a" are "a/..." and lie together right after "a" and the names between "a"
        // and "a/" ("a b", "a-b" ...), which are skipped.
        end = entries_.lower_bound(path + "0");
        for (auto it = at; it != end; ++it) {
            if (it != at && !is_below(it->first, path)) continue;
            if (auto watch = watch_by_dir_.find(it->first); it->second.is_dir && watch != watch_by_dir_.end()) {
                inotify_.remove(watch->second);
                dirs_by_watch_.erase(watch->second);
                watch_by_dir_.erase(watch);
            }
        }
    }
    for (auto it = at; it != end;) {
        if (it != at && !is_below(it->first, path)) {
            ++it;
            continue;
        }
        status_.bytes -= cost(it->first, it->second);
        status_.text -= it->second.text;
        status_.files -= !it->second.is_dir;
        it = entries_.erase(it);
    }
}

void SearchIndex::index_file_locked(const std::string& path)
{
    Entry entry{false, false, std::nullopt, 0};
    if (storage::read_member(root_, path, text_, max_file_size) && is_searched_text(text_)) {
        entry.searched = true;
        entry.filter.emplace(text_);
        entry.text = text_.size();
    }
    // The old entry is taken off before the limit is tested. With a limit of 1000 and 900 held,
    // replacing a cost of 200 by 250 gives 950 and fits; adding first would give 1150 and turn the
    // index off.
    if (auto old = entries_.find(path); old != entries_.end()) {
        status_.bytes -= cost(old->first, old->second);
        status_.text -= old->second.text;
        status_.files -= !old->second.is_dir;
    } else {
        // Only a new path makes the list stale. Replacing a value keeps its map node, so the views
        // and pointers in the list stay good.
        members_stale_ = true;
    }
    std::size_t added = cost(path, entry);
    if (status_.bytes + added > limit_) return turn_off_locked("the index would pass its memory limit");
    status_.bytes += added;
    status_.text += entry.text;
    status_.files += 1;
    entries_.insert_or_assign(path, std::move(entry));
}

void SearchIndex::list_members_locked()
{
    if (!members_stale_) return;
    members_.clear();
    member_entries_.clear();
    members_.reserve(entries_.size());
    member_entries_.reserve(entries_.size());
    for (const auto& [path, entry] : entries_) {
        members_.push_back(Member{path, entry.is_dir, path_chars(path)});
        member_entries_.push_back(&entry);
    }
    members_stale_ = false;
}

// An empty list means that no file can match, whereas nullopt tells the caller to scan. The query
// is prepared before the lock is taken.
std::optional<std::vector<std::string>> SearchIndex::candidates(const Query& query, const std::string& dir)
{
    Narrowing narrowing(query);
    if (narrowing.says_nothing()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (status_.state != IndexStatus::ready || !drain_locked()) return std::nullopt;
    list_members_locked();
    auto by_path = [](const Member& m, const std::string& p) { return m.path < p; };
    // The range from dir up to dir + "0" also holds `dir` itself and names such as "a b" for "a";
    // is_below() drops them further down.
    std::size_t from = dir.empty() ? 0 : std::lower_bound(members_.begin(), members_.end(), dir, by_path) - members_.begin();
    std::size_t to = dir.empty() ? members_.size()
                                 : std::lower_bound(members_.begin(), members_.end(), dir + "0", by_path) - members_.begin();
    // The filters are asked in slices by several threads; the slices' files are joined in order.
    constexpr std::size_t slice = 2048;
    std::vector<std::vector<std::size_t>> found((to - from + slice - 1) / slice);
    // The calling thread keeps the lock while the slices run, so they must not take it. They only
    // read the index, and each writes its own element of `found`. 5000 members make 3 slices, the
    // last with 904.
    for_each_part(found.size(), [&](std::size_t s) {
        for (std::size_t i = from + s * slice; i < std::min(to, from + (s + 1) * slice); ++i) {
            const Entry& e = *member_entries_[i];
            // `searched` is tested before the filter is dereferenced, as the two are set together.
            if (e.searched && is_below(members_[i].path, dir) && narrowing.may_match(*e.filter))
                found[s].push_back(i);
        }
    });
    std::vector<std::string> out;
    // Paths are copied out, because the views point into the map and last only while the lock is
    // held.
    for (const auto& part : found)
        for (std::size_t i : part) out.emplace_back(members_[i].path);
    return out;
}

}  // namespace kovo::search
