// The tree watch: inotify on every directory, read by one thread that sleeps in poll() while nothing
// changes, and a per-path merge of what a burst did.
#include "storage/tree_watch.hpp"

#include "storage/replacement.hpp"  // is_temp_name

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::storage {

namespace {

// An empty `dir` stands for the root, so a member of it comes out as "a.md" and not "/a.md".
std::string join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    if (!path.empty()) path += '/';
    path += name;
    return path;
}

// The character after the prefix decides: below "docs" lie "docs" itself and "docs/a.md", but not
// "docs2/a.md". An empty `dir` is the root and holds every path.
bool at_or_below(std::string_view path, std::string_view dir)
{
    if (dir.empty()) return true;
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The first half of a rename from one of the storage's own names.
constexpr std::string_view own_file("\0own", 4);

}  // namespace

// Held jointly by the watch and its handles, so a handle that outlives the watch still has a mutex
// and a map to take itself out of.
struct TreeWatch::Listeners {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<const Listener>> all;
    std::uint64_t next = 0;
};

TreeWatch::Handle::~Handle()
{
    std::lock_guard lock(listeners_->mutex);
    // This stops later batches only: `tell` works on its own copy of the list, so a batch already
    // on its way may still reach the listener.
    listeners_->all.erase(id_);
}

TreeWatch::TreeWatch(std::string root) : root_(std::move(root)), listeners_(std::make_shared<Listeners>()) {}

TreeWatch::~TreeWatch()
{
    // The write makes `wake_` readable, which ends `run`. The join comes before the close, as the
    // thread polls that descriptor until it returns.
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
}

std::shared_ptr<TreeWatch> TreeWatch::shared(const std::string& root)
{
    static auto* mutex = new std::mutex;  // never destroyed, as feeds may outlive static destruction
    static auto* watches = new std::map<std::string, std::weak_ptr<TreeWatch>>;
    std::lock_guard lock(*mutex);
    // The map holds weak references, so a watch ends with its last user. Its slot stays behind,
    // expired, and the next caller for that root fills it again.
    auto& slot = (*watches)[root];
    if (auto watch = slot.lock()) return watch;
    auto watch = std::make_shared<TreeWatch>(root);
    slot = watch;
    return watch;
}

std::unique_ptr<TreeWatch::Handle> TreeWatch::listen(Listener listener)
{
    {
        // Held through the whole first walk: a second listener arriving meanwhile waits here until
        // the tree is watched.
        std::lock_guard lock(start_mutex_);
        if (!started_) start();
    }
    std::lock_guard lock(listeners_->mutex);
    std::uint64_t id = listeners_->next++;
    listeners_->all.emplace(id, std::make_shared<const Listener>(std::move(listener)));
    return std::unique_ptr<Handle>(new Handle(listeners_, id));
}

bool TreeWatch::watching() const { return thread_.joinable(); }

void TreeWatch::start()
{
    // Set before anything can fail, so a failed start is not tried again: later listeners get a
    // handle, but no thread tells them anything.
    started_ = true;
    if (!inotify_.usable()) return;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    // The walk fills `dirs_` before the thread exists; from then on only that thread touches it,
    // which is why it needs no lock.
    add_tree("");
    thread_ = std::thread([this] { run(); });
}

void TreeWatch::run()
{
    pollfd fds[2] = {{inotify_.descriptor(), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int timeout = -1;  // nothing waits: sleep until the kernel has news
        auto now = Clock::now();
        if (!pending_.empty()) {
            auto due = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                           return a.second.due < b.second.due;
                       })->second.due;
            // Rounded up: with 19.3 ms to go, poll sleeps 20. Rounded down it would wake early and
            // spin with a timeout of 0 until the change is due.
            timeout = due <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        } else if (!sent_.empty()) {
            timeout = static_cast<int>(window.count());  // then the record of what went out can go
        }
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents) apply_events();
        // Events are applied before the flush, so what was just read can still merge with a change
        // about to go out.
        flush(Clock::now(), std::exchange(lost_, false));
    }
}

void TreeWatch::apply_events()
{
    bool complete = inotify_.drain([this](const InotifyWatch::Event& event) {
        auto known = dirs_.find(event.wd);
        // Events may still be queued for a watch that `forget_tree` has dropped; they no longer
        // have a path and are skipped.
        if (known == dirs_.end()) return;
        if (event.mask & IN_IGNORED) {
            dirs_.erase(known);
            return;
        }
        if (event.name.empty()) return;  // the directory itself: its parent's watch tells
        const std::string dir = known->second;
        const bool is_dir = event.mask & IN_ISDIR;
        if (fs::is_temp_name(event.name)) {
            // The marker starts with a NUL byte, which no file name can hold, so it cannot be
            // mistaken for a real path. The opposite case, a real file renamed to one of the
            // storage's own names, leaves its first half in `renames_` and is told as deleted
            // after the drain.
            if (event.mask & IN_MOVED_FROM) renames_[event.cookie] = Rename{std::string(own_file), false};
            return;
        }
        std::string path = join(dir, event.name);
        if (event.mask & IN_CREATE) {
            // A member may be found by this listing and also reported by the new watch; `note`
            // merges the two while the first is pending.
            if (is_dir) add_tree(path, true);
            else if (is_link(path)) return;
            note(Change{std::move(path), ChangeKind::created, is_dir, {}});
        } else if (event.mask & IN_DELETE) {
            note(Change{std::move(path), ChangeKind::deleted, is_dir, {}});
        } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            // A file made without a name (O_TMPFILE) is reported as "#" and its inode number.
            if (event.name.starts_with('#') && !exists(path)) return;
            if (!is_dir) note(Change{std::move(path), ChangeKind::modified, false, {}});
        } else if (event.mask & IN_MOVED_FROM) {
            renames_[event.cookie] = Rename{std::move(path), is_dir};
        } else if (event.mask & IN_MOVED_TO) {
            auto half = renames_.find(event.cookie);
            if (!is_dir && is_link(path)) {
                // The first half goes too, or the loop after the drain would tell a moved link as
                // a deleted file.
                if (half != renames_.end()) renames_.erase(half);
                return;
            }
            if (half == renames_.end()) {  // arrived from outside the tree
                // Without `tell`: only the directory that arrived is told as created, not its
                // members.
                if (is_dir) add_tree(path);
                note(Change{std::move(path), ChangeKind::created, is_dir, {}});
                return;
            }
            Rename from = std::move(half->second);
            renames_.erase(half);
            if (from.path == own_file) {
                note(Change{std::move(path), ChangeKind::modified, false, {}});
                return;
            }
            // Must come before the `note` below, which moves both paths out.
            if (is_dir) rename_tree(from.path, path);
            note(Change{std::move(path), ChangeKind::moved, is_dir, std::move(from.path)});
        }
    });
    // Both halves of a rename are queued together; a first half alone left the tree.
    for (auto& [cookie, from] : renames_) {
        if (from.path == own_file) continue;
        // An inotify watch follows the directory, not its path: left in place, it would go on
        // reporting changes from outside the tree under the old path.
        if (from.is_dir) forget_tree(from.path, true);
        note(Change{std::move(from.path), ChangeKind::deleted, from.is_dir, {}});
    }
    renames_.clear();
    if (!complete) {
        lost_ = true;
        add_tree("");  // directories made while events were lost are watched from now on
    }
}

// A loop over a list, not a recursion: a deep tree must not become stack depth. With `tell`, the
// members found are told as created: a directory just made may have been filled before its watch.
void TreeWatch::add_tree(const std::string& top, bool tell)
{
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
        std::string dir = std::move(todo.back());
        todo.pop_back();
        std::string full = dir.empty() ? root_ : root_ + "/" + dir;
        // Watched first, listed second: a member made between the two shows up in the listing, as
        // an event, or both. The other way round it could be missed.
        auto wd = inotify_.add(full.c_str());
        if (!wd) continue;
        dirs_[*wd] = dir;
        DIR* listing = ::opendir(full.c_str());
        if (!listing) continue;
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == ".." || fs::is_temp_name(name)) continue;
            bool is_dir = entry->d_type == DT_DIR;
            // Some file systems leave the type out of the entry. The stat does not follow links,
            // so a link to a directory is not descended into.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_dir = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) todo.push_back(join(dir, name));
            if (tell && entry->d_type != DT_LNK) note(Change{join(dir, name), ChangeKind::created, is_dir, {}});
        }
        ::closedir(listing);
    }
}

void TreeWatch::forget_tree(const std::string& dir, bool unwatch)
{
    for (auto at = dirs_.begin(); at != dirs_.end();) {
        if (!at_or_below(at->second, dir)) {
            ++at;
            continue;
        }
        if (unwatch) inotify_.remove(at->first);
        at = dirs_.erase(at);
    }
}

// A directory moved inside the tree keeps its watches; only the paths they stand for change.
void TreeWatch::rename_tree(const std::string& from, const std::string& to)
{
    for (auto& [wd, dir] : dirs_)
        if (at_or_below(dir, from)) dir = to + dir.substr(from.size());
}

bool TreeWatch::exists(const std::string& path) const
{
    struct stat st {};
    return ::fstatat(AT_FDCWD, (root_ + "/" + path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TreeWatch::is_link(const std::string& path) const
{
    struct stat st {};
    return ::fstatat(AT_FDCWD, (root_ + "/" + path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// What a path went through within its window, as one change: what a listing saw before against what
// it would see now.
void TreeWatch::note(Change change)
{
    auto now = Clock::now();
    // A move takes over what was pending for the old path. Created as "a" and renamed to "b"
    // before anything went out, the file is told only as "b" created.
    if (change.kind == ChangeKind::moved) {
        auto old = pending_.find(change.from);
        if (old != pending_.end()) {
            bool was_new = old->second.change.kind == ChangeKind::created;
            pending_.erase(old);
            if (was_new) {  // nobody was told of the old name
                change.kind = ChangeKind::created;
                change.from.clear();
            }
        }
    }
    auto [at, fresh] = pending_.try_emplace(change.path);
    Pending& pending = at->second;
    if (fresh) {
        // With `settle` 20 ms and `window` 50 ms: a path sent at 100 and changed at 110 is due at
        // max(130, 150) = 150; changed at 140, at 160. Later changes merge into the entry without
        // moving its time, so a steady writer cannot hold it back.
        auto due = now + settle;
        if (auto sent = sent_.find(change.path); sent != sent_.end()) due = std::max(due, sent->second + window);
        pending = Pending{std::move(change), due, order_++};
        return;
    }
    Change& was = pending.change;
    // The move replaces whatever was pending for its target, but keeps that entry's due time and
    // place in the order.
    if (change.kind == ChangeKind::moved) {
        was = std::move(change);
        return;
    }
    switch (was.kind) {
    case ChangeKind::created:
        // Erasing invalidates `pending` and `was`, so nothing may use them after this.
        if (change.kind == ChangeKind::deleted) pending_.erase(at);  // came and went unseen
        break;
    case ChangeKind::deleted:
        if (change.kind != ChangeKind::deleted) {
            was.kind = ChangeKind::modified;  // replaced
            was.is_dir = change.is_dir;
        }
        break;
    case ChangeKind::modified:
        // A created change after a modified one falls through: the path existed before and exists
        // now, so it stays modified.
        if (change.kind == ChangeKind::deleted) was = std::move(change);
        break;
    case ChangeKind::moved:
        if (change.kind == ChangeKind::deleted) {
            // Listeners still know the file by its old name, so "a" moved to "b" and then deleted
            // becomes two changes: "b" deleted and "a" deleted. The nested call comes last, as it
            // may add to or erase from `pending_`.
            std::string from = std::move(was.from);
            bool is_dir = was.is_dir;
            was = std::move(change);
            note(Change{std::move(from), ChangeKind::deleted, is_dir, {}});
        }
        break;
    }
}

void TreeWatch::flush(Clock::time_point now, bool lost)
{
    std::vector<Pending> due;
    for (auto at = pending_.begin(); at != pending_.end();) {
        if (at->second.due > now) {
            ++at;
            continue;
        }
        due.push_back(std::move(at->second));
        at = pending_.erase(at);
    }
    // A record older than `window` can no longer delay anything: its time plus `window` has
    // passed, and `note` waits at least `settle` from now.
    std::erase_if(sent_, [now](const auto& sent) { return now - sent.second >= window; });
    // Lost events are told even with no change due, as an empty batch with `lost` set.
    if (due.empty() && !lost) return;
    // `pending_` has no order of its own; `order` restores the sequence in which the entries were
    // first noted.
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.order < b.order; });
    std::vector<Change> changes;
    changes.reserve(due.size());
    for (Pending& pending : due) {
        sent_[pending.change.path] = now;
        changes.push_back(std::move(pending.change));
    }
    tell(changes, lost);
}

void TreeWatch::tell(const std::vector<Change>& changes, bool lost)
{
    std::vector<std::shared_ptr<const Listener>> listeners;
    {
        // The lock covers only the copying. A listener may therefore drop its own handle from
        // inside the call, which locks the same mutex, and the shared pointer keeps the function
        // alive until it returns.
        std::lock_guard lock(listeners_->mutex);
        for (const auto& [id, listener] : listeners_->all) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) (*listener)(changes, lost);
}

}  // namespace kovo::storage
