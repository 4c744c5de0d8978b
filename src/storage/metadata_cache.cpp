// The metadata cache: lookups under a shared lock while the inotify queue is empty, all else exclusive;
// names, tickets and what inotify reports. Listings and bounds are in metadata_cache_listings.cpp and
// metadata_cache_memory.cpp.
#include "storage/metadata_cache.hpp"

#include "storage/cached_calls.hpp"
#include "storage/metadata_cache_parts.hpp"
#include "storage/replacement.hpp"  // is_temp_name

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/vfs.h>

namespace kovo::storage {

using namespace cache_parts;

namespace {

constexpr std::uint32_t names_change = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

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

bool MetadataCache::expired(const Record& record, Clock::time_point now)
{
    return !record.empty && now - record.filled > expiry;
}

// Only writes what changes: a hot directory's mark is read, not written, by every lookup.
void MetadataCache::mark_used(const Record& record)
{
    for (const Record* at = &record; at; at = at->parent)
        if (!at->used.load(std::memory_order_relaxed)) at->used.store(true, std::memory_order_relaxed);
}

void MetadataCache::to_front(Record& record)
{
    for (Record* at = &record; at; at = at->parent) lru_.splice(lru_.begin(), lru_, at->lru);
}

MetadataCache::MetadataCache(std::string root, std::size_t limit)
    : root_(std::move(root)), limit_(limit)
{
    // Once, at start: the name and the directory holding it are fixed, and this look-up goes by path.
    std::error_code failed;
    auto tree = std::filesystem::absolute(root_, failed).lexically_normal();
    if (!tree.has_filename()) tree = tree.parent_path();  // written with a trailing "/"
    root_name_ = tree.filename().string();
    if (!failed && !root_name_.empty()) above_root_ = inotify_.add_names(tree.parent_path().c_str());
}

MetadataCache::~MetadataCache()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    sweep_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

std::optional<FsResult<Metadata>> MetadataCache::metadata(std::string_view path)
{
    auto known = file(path);
    if (!known) return std::nullopt;
    return std::move(known->meta);
}

std::optional<MetadataCache::Known> MetadataCache::file(std::string_view path)
{
    if (path.empty())
        return look_up(path, [](const Record* own) -> std::optional<Known> {
            if (own && own->self) return Known{*own->self, nullptr};
            return std::nullopt;
        });
    return look_up(parent_of(path), [name = name_of(path)](const Record* record) -> std::optional<Known> {
        if (!record) return std::nullopt;
        auto found = record->names.find(name);
        if (found == record->names.end()) return std::nullopt;
        return Known{found->second.meta, found->second.open};
    });
}

std::optional<MetadataCache::Ticket> MetadataCache::ticket(std::string_view path, bool listing)
{
    Locked locked(*this);
    std::string dir(listing || path.empty() ? path : parent_of(path));
    Record* record = watched(dir);
    if (!record) return std::nullopt;
    return Ticket{std::move(dir), record->generation};
}

void MetadataCache::remember(const Ticket& ticket, std::string_view path, const FsResult<Metadata>& answer)
{
    if (!worth_keeping(answer)) return;
    Locked locked(*this);
    Record* record = filling(ticket);
    if (!record) return;
    if (path == ticket.dir) {
        if (answer) record->self = *answer;
        return;
    }
    forget_name(*record, name_of(path));
    record->names.emplace(std::string(name_of(path)), Name{answer, nullptr});
    record->names_bytes += name_cost(name_of(path));
    recount(*record);
}

void MetadataCache::remember_open(const Ticket& ticket, std::string_view path, const Metadata& meta,
                                  std::shared_ptr<fs::ReadDescriptor> open)
{
    if (meta.kind != Kind::file || path == ticket.dir) return;
    std::size_t allowed = descriptors_allowed();  // the limit may have been lowered since start-up
    Locked locked(*this);
    descriptor_limit_ = allowed;
    if (!current(ticket) || allowed == 0) return;
    make_room_for_descriptor();
    Record* record = filling(ticket);
    if (!record) return;
    forget_name(*record, name_of(path));
    open->named = false;  // kept, it may outlive its name: whoever closes it last asks first
    record->names.emplace(std::string(name_of(path)), Name{meta, std::move(open)});
    record->names_bytes += name_cost(name_of(path));
    ++record->descriptors;
    if (++descriptors_ == 1) sweep_.notify_one();
    if (!sweeper_.joinable()) sweeper_ = std::thread([this] { close_expired(); });
    recount(*record);
}

void MetadataCache::changed(std::string_view path)
{
    Locked locked(*this);
    drop_below(path, true);
    if (path.empty()) return;
    std::string_view parent = parent_of(path);
    if (auto at = records_.find(parent); at != records_.end()) member_changed(at->second, name_of(path));
    if (parent.empty()) {
        if (auto at = records_.find(parent); at != records_.end()) at->second.self.reset();
        return;
    }
    if (auto at = records_.find(parent_of(parent)); at != records_.end()) member_changed(at->second, name_of(parent));
}

std::size_t MetadataCache::bytes() const
{
    std::shared_lock lock(mutex_);
    return bytes_;
}

std::size_t MetadataCache::directories() const
{
    std::shared_lock lock(mutex_);
    return records_.size();
}

std::size_t MetadataCache::descriptors() const
{
    std::shared_lock lock(mutex_);
    return descriptors_;
}

void MetadataCache::drain()
{
    bool complete = inotify_.drain([this](const InotifyWatch::Event& event) {
        if (event.wd == above_root_) {
            if (event.name == root_name_) drop_below("", true);
            return;
        }
        auto known = by_watch_.find(event.wd);
        if (known == by_watch_.end()) return;
        const std::string dir = known->second;
        // The directory's own times change with its names, so what its parent keeps about it goes too.
        if (event.name.empty() || (event.mask & names_change)) {
            auto above = records_.find(parent_of(dir));
            if (dir.empty()) records_.find(dir)->second.self.reset();
            else if (above != records_.end()) member_changed(above->second, name_of(dir));
        }
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            drop_below(dir, true);
            return;
        }
        auto here = records_.find(dir);  // the memory bound may have taken it meanwhile
        if (here == records_.end()) return;
        Record& record = here->second;
        if (event.name.empty()) {  // the directory's own attributes: its members are as they were
            ++record.generation;
            record.self.reset();
            return;
        }
        member_changed(record, event.name);
        // A member that was a directory may be gone or replaced, and with it all that lay below.
        drop_below(join(dir, event.name), true);
    });
    if (!complete)
        for (auto& [dir, record] : records_) clear(record);
}

// Only that member is forgotten: its metadata and descriptor now, its entry in the listing when the
// listing is next asked for.
void MetadataCache::member_changed(Record& record, std::string_view name)
{
    ++record.generation;
    forget_name(record, name);
    if (!record.listing) return;
    if (record.stale.size() >= max_stale) {
        clear_listing(record);
    } else if (record.stale.emplace(name).second) {
        record.listing_bytes += name_cost(name);
    }
    recount(record);
}

void MetadataCache::forget_name(Record& record, std::string_view name)
{
    auto found = record.names.find(name);
    if (found == record.names.end()) return;
    if (found->second.open) {
        dropped_.push_back(std::move(found->second.open));
        --record.descriptors;
        --descriptors_;
    }
    record.names_bytes -= name_cost(name);
    record.names.erase(found);
}

MetadataCache::Record* MetadataCache::fresh(std::string_view dir)
{
    auto at = records_.find(dir);
    if (at == records_.end()) return nullptr;
    Record& record = at->second;
    if (expired(record, Clock::now())) clear(record);
    to_front(record);
    mark_used(record);
    return &record;
}

MetadataCache::Record* MetadataCache::current(const Ticket& ticket)
{
    Record* record = fresh(ticket.dir);
    return record && record->generation == ticket.generation ? record : nullptr;
}

// A loop, not a recursion on the parent: a request path's depth must not become stack depth.
MetadataCache::Record* MetadataCache::watched(const std::string& dir)
{
    if (Record* known = fresh(dir)) return known;
    if (!inotify_.usable()) return nullptr;
    // Up to the nearest directory already watched, then down again, one watch each.
    const std::string_view name(dir);
    std::size_t end = dir.size();
    Record* record = nullptr;
    while (!record && end > 0) {
        std::size_t slash = name.substr(0, end).rfind('/');
        end = slash == std::string_view::npos ? 0 : slash;
        record = fresh(name.substr(0, end));
    }
    if (!record && !(record = watch(std::string(), nullptr))) return nullptr;
    while (end < dir.size()) {
        end = std::min(dir.find('/', end == 0 ? 0 : end + 1), dir.size());
        record = watch(dir.substr(0, end), record);
        if (!record) return nullptr;
    }
    return record;
}

MetadataCache::Record* MetadataCache::watch(const std::string& dir, Record* parent)
{
    // Only through the kernel's caches: this runs on a connection thread.
    std::string path = dir.empty() ? root_ : root_ + "/" + dir;
    auto opened = fs::open_cached(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!opened || !changes_are_seen(opened->get())) return nullptr;
    auto wd = inotify_.add(("/proc/self/fd/" + std::to_string(opened->get())).c_str());
    // The same directory under a second name (a link, a bind mount) would mix up whose events are whose.
    if (!wd || by_watch_.contains(*wd) || wd == above_root_) return nullptr;
    auto [at, added] = records_.try_emplace(dir);
    Record& record = at->second;
    record.parent = parent;
    record.wd = *wd;
    lru_.push_front(dir);
    record.lru = lru_.begin();
    by_watch_.emplace(*wd, dir);
    recount(record);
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
    drop_descriptors(record);
    record.names.clear();
    record.names_bytes = 0;
    clear_listing(record);
    recount(record);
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
    drop_descriptors(record);
    inotify_.remove(record.wd);
    by_watch_.erase(record.wd);
    lru_.erase(record.lru);
    bytes_ -= record.bytes;
    records_.erase(at);
}

}  // namespace kovo::storage
