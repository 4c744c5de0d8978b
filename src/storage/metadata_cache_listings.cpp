// The listings the metadata cache keeps: recorded whole, then brought up to date name by name.
#include "storage/metadata_cache.hpp"

#include "storage/metadata_cache_parts.hpp"
#include "storage/replacement.hpp"  // is_temp_name

namespace kovo::storage {

using namespace cache_parts;

// Hands out directory listings with the names that changed since, and takes back what those names
// now lead to. A caller gets a KeptListing from listing(), stats its stale names outside the lock,
// and passes the answers to refresh() with the same ticket; without a kept listing it reads the
// disk and remember_listing() starts a new one. Entries are shared with readers, while the
// ticket's generation ties answers to the state they were asked for.
MetadataCache::KeptListing MetadataCache::kept(const Record& record, std::string_view dir) const
{
    return KeptListing{ListingState{record.serial, record.refreshes, record.listing},
                       Ticket{std::string(dir), record.generation},
                       std::vector<std::string>(record.stale.begin(), record.stale.end())};
}

std::optional<MetadataCache::KeptListing> MetadataCache::listing(std::string_view path)
{
    // The lambda may run under the shared lock, so it only reads the record.
    return look_up(path, [&](const Record* record) -> std::optional<KeptListing> {
        if (!record || !record->listing) return std::nullopt;
        return kept(*record, path);
    });
}

// Answers pair with stale names by position, so a ticket that is no longer current or a differing
// count gives nullopt and changes nothing.
std::optional<MetadataCache::KeptListing> MetadataCache::refresh(const Ticket& ticket,
                                                                 const std::vector<FsResult<Metadata>>& answers)
{
    Locked locked(*this);
    Record* record = current(ticket);
    if (!record || !record->listing || answers.size() != record->stale.size()) return std::nullopt;
    // Those reading the listing keep their copy; the cache goes on with its own.
    if (record->listing.use_count() > 1) record->listing = std::make_shared<KeptEntries>(*record->listing);
    KeptEntries& entries = *record->listing;
    // Built at the first refresh only. Indices stay valid because entries are never erased, just
    // marked gone, and a copy keeps their order.
    if (record->places.empty()) {
        record->places.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) record->places.emplace(entries[i].entry.name, i);
        record->listing_bytes += entries.size() * overhead;
    }
    ++record->generation;
    const std::uint64_t stamp = ++record->refreshes;
    std::size_t i = 0;
    for (const std::string& name : record->stale) {
        // Advances before any skip, or later names would get their neighbours' answers.
        const FsResult<Metadata>& answer = answers[i++];
        if (fs::is_temp_name(name)) continue;
        auto place = record->places.find(name);
        if (place == record->places.end()) {
            if (!answer) continue;  // as a listing read from the disk leaves out what it cannot stat
            record->places.emplace(name, entries.size());
            entries.push_back(KeptEntry{DirEntry{name, *answer}, stamp, false});
            record->listing_bytes += cost_of(entries.back().entry) + overhead;
            continue;
        }
        KeptEntry& kept = entries[place->second];
        // Still gone: the old stamp stays, since nothing changed.
        if (kept.gone && !answer) continue;
        if (kept.gone) --record->gaps;
        kept.gone = !answer;
        if (kept.gone) ++record->gaps;
        else kept.entry.meta = *answer;
        kept.stamp = stamp;
    }
    // Needs the names, so it precedes the clear.
    for (const std::string& name : record->stale) record->listing_bytes -= name_cost(name);
    record->stale.clear();
    // Mostly gaps, or grown too long: read it again whole next time.
    if (entries.size() - record->gaps > max_listing || record->gaps > entries.size() / 4 + 64) {
        clear_listing(*record);
        recount(*record);
        return std::nullopt;
    }
    recount(*record);
    if (!record->listing) return std::nullopt;  // the memory bound took it
    return kept(*record, ticket.dir);
}

void MetadataCache::remember_listing(const Ticket& ticket, Listing entries)
{
    Locked locked(*this);
    Record* record = filling(ticket);
    if (!record) return;
    // Must come first: it zeroes the fields set below.
    clear_listing(*record);
    auto kept = std::make_shared<KeptEntries>();
    kept->reserve(entries.size());
    for (DirEntry& entry : entries) kept->push_back(KeptEntry{std::move(entry), 0, false});
    record->listing_bytes = cost_of(*kept);
    record->listing = std::move(kept);
    record->serial = ++listings_;
    recount(*record);
}

// Leaves the cache's total size alone; callers follow with recount().
void MetadataCache::clear_listing(Record& record)
{
    ++record.generation;
    record.listing.reset();
    record.refreshes = 0;
    record.gaps = 0;
    record.stale.clear();
    record.places.clear();
    record.listing_bytes = 0;
}

}  // namespace kovo::storage
