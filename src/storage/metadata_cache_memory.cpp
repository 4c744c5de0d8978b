// The metadata cache's bounds: memory, kept descriptors, and the sweeper that closes expired ones.
#include "storage/metadata_cache.hpp"

#include "storage/metadata_cache_parts.hpp"

namespace kovo::storage {

using namespace cache_parts;

void MetadataCache::close_expired()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (descriptors_ == 0) {
            sweep_.wait(lock);
            continue;
        }
        // In milliseconds: a quarter of the expiry in whole seconds is none, and the sweeper would spin.
        sweep_.wait_for(lock, std::chrono::milliseconds(expiry) / 4);
        if (stopping_) break;
        auto now = Clock::now();
        for (auto& [dir, record] : records_)
            if (record.descriptors > 0 && expired(record, now)) clear(record);
        auto dropped = std::move(dropped_);
        dropped_.clear();
        lock.unlock();
        dropped.clear();
        lock.lock();
    }
}

// The least recently used directories give up their descriptors first (their metadata stays): those
// looked at since they last moved up only when the others did not free enough.
void MetadataCache::make_room_for_descriptor()
{
    for (bool spare_used : {true, false})
        for (auto victim = lru_.rbegin(); descriptors_ >= descriptor_limit_ && victim != lru_.rend(); ++victim) {
            Record& record = records_.find(*victim)->second;
            if (!spare_used || !record.used.load(std::memory_order_relaxed)) drop_descriptors(record);
        }
}

void MetadataCache::drop_descriptors(Record& record)
{
    if (record.descriptors == 0) return;
    for (auto& [name, known] : record.names)
        if (known.open) dropped_.push_back(std::move(known.open));
    descriptors_ -= record.descriptors;
    record.descriptors = 0;
}

// Sets a record's size from its parts and, past the limits, drops the least recently used directories.
// The record in hand is the most recently used; when it alone is too big, only its contents go.
void MetadataCache::recount(Record& record)
{
    std::size_t bytes = sizeof record + record.lru->size() + overhead + record.names_bytes + record.listing_bytes;
    bytes_ = bytes_ - record.bytes + bytes;
    record.bytes = bytes;
    while ((bytes_ > limit_ || records_.size() > max_directories) && !lru_.empty()) {
        auto victim = records_.find(lru_.back());
        // Used since it last moved up: a second chance (the mark is cleared), so the loop ends.
        if (victim->second.used.exchange(false, std::memory_order_relaxed)) {
            to_front(victim->second);
            continue;
        }
        if (&victim->second == &record || is_below(record.lru->c_str(), victim->first)) {
            if (record.empty) return;
            clear(record);
            return;
        }
        drop_below(victim->first, true);
    }
}

}  // namespace kovo::storage
