// The metadata cache: one mutex over everything, held for a drain of the inotify queue and a lookup.
#include "storage/metadata_cache.hpp"

#include "storage/cached_calls.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

namespace kovo::storage {

namespace {

// What a kept thing costs besides its own bytes: nodes, pointers, allocator headers.
constexpr std::size_t overhead = 64;

std::string_view parent_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    if (!path.empty()) path += '/';
    path += name;
    return path;
}

bool is_below(std::string_view path, std::string_view dir)
{
    if (dir.empty()) return !path.empty();
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::size_t cost_of(const Listing& entries)
{
    std::size_t bytes = 0;
    for (const DirEntry& entry : entries) bytes += sizeof entry + entry.name.size() + overhead / 4;
    return bytes;
}

// Only what stays true until inotify says otherwise: a missing name, or what is not a link.
bool worth_keeping(const FsResult<Metadata>& answer)
{
    if (!answer) return answer.error() == std::errc::no_such_file_or_directory;
    return answer->kind != Kind::symlink;
}

// File systems whose every change passes through this kernel, where inotify sees it (by f_type): a
// network or user-space file system mounted into the tree after start-up is never cached.
constexpr std::array<unsigned long, 12> seen_by_inotify = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0x794C7630,  // overlay
    0x4D44,      // vfat
    0x2011BAB0,  // exfat
    0x7366746E,  // ntfs3
};

bool changes_are_seen(int dir)
{
    struct statfs fs {};
    if (::fstatfs(dir, &fs) != 0) return false;
    auto type = static_cast<unsigned long>(fs.f_type);
    return std::find(seen_by_inotify.begin(), seen_by_inotify.end(), type) != seen_by_inotify.end();
}

}  // namespace

MetadataCache::MetadataCache(std::string root, std::size_t limit) : root_(std::move(root)), limit_(limit) {}

std::shared_ptr<MetadataCache> MetadataCache::shared(const std::string& root)
{
    static auto* mutex = new std::mutex;  // never destroyed, as storages may outlive static destruction
    static auto* caches = new std::map<std::string, std::weak_ptr<MetadataCache>>;
    std::lock_guard lock(*mutex);
    auto& slot = (*caches)[root];
    if (auto cache = slot.lock()) return cache;
    auto cache = std::make_shared<MetadataCache>(root);
    slot = cache;
    return cache;
}

std::optional<FsResult<Metadata>> MetadataCache::metadata(std::string_view path)
{
    std::lock_guard lock(mutex_);
    drain();
    if (path.empty()) {
        Record* own = fresh(path);
        if (own && own->self) return *own->self;
        return std::nullopt;
    }
    Record* record = fresh(parent_of(path));
    if (!record) return std::nullopt;
    auto found = record->names.find(std::string(name_of(path)));
    if (found == record->names.end()) return std::nullopt;
    return found->second;
}

std::optional<MetadataCache::KeptListing> MetadataCache::listing(std::string_view path)
{
    std::lock_guard lock(mutex_);
    drain();
    Record* record = fresh(path);
    if (!record || !record->listing) return std::nullopt;
    return KeptListing{record->listing, Ticket{std::string(path), record->generation}};
}

std::shared_ptr<const std::string> MetadataCache::derived(const Ticket& ticket, std::string_view key)
{
    std::lock_guard lock(mutex_);
    drain();
    Record* record = current(ticket);
    if (!record) return nullptr;
    auto found = record->derived.find(key);
    return found == record->derived.end() ? nullptr : found->second;
}

void MetadataCache::keep_derived(const Ticket& ticket, std::string key, std::string text)
{
    std::lock_guard lock(mutex_);
    drain();
    Record* record = current(ticket);
    if (!record || !record->listing) return;
    std::size_t bytes = key.size() + text.size() + overhead;
    auto [kept, added] = record->derived.insert_or_assign(std::move(key), std::make_shared<const std::string>(std::move(text)));
    if (added) account(*record, record->bytes + bytes);
}

std::optional<MetadataCache::Ticket> MetadataCache::ticket(std::string_view path, bool listing)
{
    std::lock_guard lock(mutex_);
    drain();
    std::string dir(listing || path.empty() ? path : parent_of(path));
    Record* record = watched(dir);
    if (!record) return std::nullopt;
    return Ticket{std::move(dir), record->generation};
}

void MetadataCache::remember(const Ticket& ticket, std::string_view path, const FsResult<Metadata>& answer)
{
    if (!worth_keeping(answer)) return;
    std::lock_guard lock(mutex_);
    drain();
    Record* filled = filling(ticket);
    if (!filled) return;
    Record& record = *filled;
    if (path == ticket.dir) {
        if (answer) record.self = *answer;
        return;
    }
    auto [kept, added] = record.names.insert_or_assign(std::string(name_of(path)), answer);
    if (added) account(record, record.bytes + sizeof *kept + kept->first.size() + overhead);
}

void MetadataCache::remember_listing(const Ticket& ticket, Listing entries)
{
    std::lock_guard lock(mutex_);
    drain();
    Record* record = filling(ticket);
    if (!record) return;
    std::size_t bytes = record->bytes + cost_of(entries) - (record->listing ? cost_of(*record->listing) : 0);
    record->listing = std::make_shared<const Listing>(std::move(entries));
    account(*record, bytes);
}

void MetadataCache::changed(std::string_view path)
{
    std::lock_guard lock(mutex_);
    drain();
    drop_below(path, true);
    if (path.empty()) return;
    std::string_view parent = parent_of(path);
    if (auto at = records_.find(parent); at != records_.end()) clear(at->second);
    if (parent.empty()) return;
    if (auto at = records_.find(parent_of(parent)); at != records_.end()) clear(at->second);
}

std::size_t MetadataCache::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t MetadataCache::directories() const
{
    std::lock_guard lock(mutex_);
    return records_.size();
}

void MetadataCache::drain()
{
    bool complete = inotify_.drain([this](const InotifyWatch::Event& event) {
        auto known = by_watch_.find(event.wd);
        if (known == by_watch_.end()) return;
        std::string dir = known->second;
        // The directory's own times change with its names, so what its parent keeps about it goes too.
        if (!dir.empty())
            if (auto above = records_.find(parent_of(dir)); above != records_.end()) clear(above->second);
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            drop_below(dir, true);
            return;
        }
        clear(records_.find(dir)->second);
        // A member that was a directory may be gone or replaced, and with it all that lay below.
        if (!event.name.empty()) drop_below(join(dir, event.name), true);
    });
    if (!complete)
        for (auto& [dir, record] : records_) clear(record);
}

MetadataCache::Record* MetadataCache::fresh(std::string_view dir)
{
    auto at = records_.find(dir);
    if (at == records_.end()) return nullptr;
    Record& record = at->second;
    if (!record.empty && Clock::now() - record.filled > expiry) clear(record);
    // Those above move up with it, so the least recently used record is never above a used one.
    for (auto up = at;;) {
        lru_.splice(lru_.begin(), lru_, up->second.lru);
        if (up->first.empty()) break;
        up = records_.find(parent_of(up->first));
        if (up == records_.end()) break;
    }
    return &record;
}

MetadataCache::Record* MetadataCache::current(const Ticket& ticket)
{
    Record* record = fresh(ticket.dir);
    return record && record->generation == ticket.generation ? record : nullptr;
}

MetadataCache::Record* MetadataCache::watched(const std::string& dir)
{
    if (Record* known = fresh(dir)) return known;
    if (!inotify_.usable()) return nullptr;
    if (!dir.empty() && !watched(std::string(parent_of(dir)))) return nullptr;
    // Only through the kernel's caches: this runs on a connection thread.
    std::string path = dir.empty() ? root_ : root_ + "/" + dir;
    auto opened = fs::open_cached(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!opened || !changes_are_seen(opened->get())) return nullptr;
    auto wd = inotify_.add(("/proc/self/fd/" + std::to_string(opened->get())).c_str());
    // The same directory under a second name (a link, a bind mount) would mix up whose events are whose.
    if (!wd || by_watch_.contains(*wd)) return nullptr;
    auto [at, added] = records_.try_emplace(dir);
    Record& record = at->second;
    record.wd = *wd;
    lru_.push_front(dir);
    record.lru = lru_.begin();
    by_watch_.emplace(*wd, dir);
    account(record, sizeof record + dir.size() + overhead);
    return &record;
}

MetadataCache::Record* MetadataCache::filling(const Ticket& ticket)
{
    Record* record = current(ticket);
    if (record && record->empty) {
        record->empty = false;
        record->filled = Clock::now();
    }
    return record;
}

void MetadataCache::clear(Record& record)
{
    ++record.generation;
    record.empty = true;
    record.self.reset();
    record.names.clear();
    record.listing.reset();
    record.derived.clear();
    account(record, sizeof record + record.lru->size() + overhead);
}

void MetadataCache::drop_below(std::string_view named, bool itself)
{
    const std::string dir(named);  // `named` may be the key of a record dropped here
    auto at = records_.lower_bound(dir);
    while (at != records_.end() && (at->first == dir || is_below(at->first, dir))) {
        if (at->first == dir && !itself) {
            ++at;
            continue;
        }
        auto next = std::next(at);
        erase(at);
        at = next;
    }
}

void MetadataCache::erase(Records::iterator at)
{
    Record& record = at->second;
    inotify_.remove(record.wd);
    by_watch_.erase(record.wd);
    lru_.erase(record.lru);
    bytes_ -= record.bytes;
    records_.erase(at);
}

// Sets a record's size and, past the limits, drops the least recently used directories. The record in
// hand is the most recently used; when it alone is too big, only its contents go.
void MetadataCache::account(Record& record, std::size_t bytes)
{
    bytes_ = bytes_ - record.bytes + bytes;
    record.bytes = bytes;
    while ((bytes_ > limit_ || records_.size() > max_directories) && !lru_.empty()) {
        auto victim = records_.find(lru_.back());
        if (&victim->second == &record || is_below(record.lru->c_str(), victim->first)) {
            if (record.empty) return;
            clear(record);
            return;
        }
        drop_below(victim->first, true);
    }
}

}  // namespace kovo::storage
