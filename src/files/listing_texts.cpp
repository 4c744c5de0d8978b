// Kept listing texts: one slot per key, holding the text of the listing state it was made from.
#include "files/listing_texts.hpp"

namespace kovo::files {

namespace {

// What a slot costs besides its text: nodes, pointers, allocator headers.
constexpr std::size_t overhead = 128;

}  // namespace

// The kind comes first and a NUL stands between the two texts, so dir "a" with selection "bc" and
// dir "ab" with selection "c" give different keys. The 2 in the reservation is for these two
// characters.
std::string ListingTexts::key_of(const ListingKey& key)
{
    std::string out;
    out.reserve(key.dir.size() + key.selection.size() + 2);
    out.push_back(static_cast<char>(key.kind));
    out.append(key.dir);
    out.push_back('\0');
    out.append(key.selection);
    return out;
}

// Even a lookup reorders the list, hence the lock. The caller shares ownership of the result, so
// it stays valid when the slot is replaced or evicted later.
std::shared_ptr<const ListingTexts::Made> ListingTexts::find(const std::string& key)
{
    std::lock_guard lock(mutex_);
    auto found = slots_.find(key);
    if (found == slots_.end()) return nullptr;
    // splice relinks the node without copying, so the iterator held in the slot stays valid.
    lru_.splice(lru_.begin(), lru_, found->second.lru);
    return found->second.made;
}

std::shared_ptr<const ListingTexts::Made> ListingTexts::keep(std::string key, Made made)
{
    auto shared = std::make_shared<const Made>(std::move(made));
    // Taken before the key is moved from. It must count the same parts as cost_of below, or bytes_
    // drifts from what the slots hold.
    std::size_t cost = key.size() + shared->text.size() + shared->ends.size() * sizeof(std::size_t) + overhead;
    if (cost > limit_ / 2) return shared;  // one listing never pushes out all others
    auto cost_of = [](const std::string& name, const Made& text) {
        return name.size() + text.text.size() + text.ends.size() * sizeof(std::size_t) + overhead;
    };
    std::lock_guard lock(mutex_);
    auto found = slots_.find(key);
    if (found != slots_.end()) {
        // The old text's cost has to come off while the slot still points to it.
        bytes_ -= cost_of(key, *found->second.made);
        found->second.made = shared;
        lru_.splice(lru_.begin(), lru_, found->second.lru);
    } else {
        lru_.push_front(key);
        slots_.emplace(std::move(key), Slot{shared, lru_.begin()});
    }
    bytes_ += cost;
    // The new slot is at the front and costs at most half the limit, so eviction from the back
    // stops before reaching it.
    while (bytes_ > limit_ && !lru_.empty()) {
        auto last = slots_.find(lru_.back());
        bytes_ -= cost_of(last->first, *last->second.made);
        slots_.erase(last);
        // Last, because the slot was looked up by the name stored in this node.
        lru_.pop_back();
    }
    return shared;
}

std::shared_ptr<const std::string> ListingTexts::whole(const ListingKey& key, const storage::ListingState& state)
{
    auto made = find(key_of(key));
    if (!made || made->serial != state.serial || made->refreshes != state.refreshes) return nullptr;
    // Points at the text but shares ownership of the whole Made, so nothing is copied.
    return std::shared_ptr<const std::string>(made, &made->text);
}

std::shared_ptr<const std::string> ListingTexts::keep_whole(const ListingKey& key, const storage::ListingState& state,
                                                            std::string text)
{
    auto kept = keep(key_of(key), Made{state.serial, state.refreshes, std::move(text), {}});
    return std::shared_ptr<const std::string>(kept, &kept->text);
}

std::shared_ptr<const std::string> ListingTexts::per_entry(const ListingKey& key, const storage::ListingState& state,
                                                           const FormatEntry& format)
{
    std::string name = key_of(key);
    const storage::KeptEntries& entries = *state.entries;
    auto old = find(name);
    // Under another serial the positions and stamps say nothing about this listing, so every entry
    // is formatted anew.
    if (old && old->serial != state.serial) old.reset();
    // Entry i's kept text still describes it: kept for this listing, and the entry unchanged since.
    auto still_true = [&old, &entries](std::size_t i) {
        return old && i < old->ends.size() && entries[i].stamp <= old->refreshes;
    };
    // The counts must agree too: entries added or removed at the end would otherwise go unnoticed.
    bool unchanged = old && old->ends.size() == entries.size();
    for (std::size_t i = 0; unchanged && i < entries.size(); ++i) unchanged = still_true(i);
    if (unchanged) return std::shared_ptr<const std::string>(old, &old->text);
    Made made{state.serial, state.refreshes, {}, {}};
    made.text.reserve(old ? old->text.size() + old->text.size() / 16 : 0);
    made.ends.reserve(entries.size());
    // No increment here: each branch advances i itself, the run by at least one entry.
    for (std::size_t i = 0; i < entries.size();) {
        if (!still_true(i)) {
            if (!entries[i].gone) format(entries[i].entry, made.text);
            // A gone entry gets an end as well, an empty piece, so that ends stays aligned with
            // entries.
            made.ends.push_back(made.text.size());
            ++i;
            continue;
        }
        // A run of entries still as described: their text in one copy.
        std::size_t first = i, begin = i ? old->ends[i - 1] : 0, offset = made.text.size() - begin;
        while (i < entries.size() && still_true(i)) ++i;
        made.text.append(old->text, begin, old->ends[i - 1] - begin);
        // Shifts the old ends to the new place. With old ends 10, 20, 30 and entry 1 now 15 bytes
        // long, entry 2 has begin 20 and offset 25 - 20 = 5, so its end becomes 35. When the text
        // got shorter, offset wraps below zero and the unsigned addition wraps it back.
        for (std::size_t j = first; j < i; ++j) made.ends.push_back(old->ends[j] + offset);
    }
    auto kept = keep(std::move(name), std::move(made));
    return std::shared_ptr<const std::string>(kept, &kept->text);
}

std::size_t ListingTexts::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace kovo::files
