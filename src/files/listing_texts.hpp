#pragma once
// What a protocol made of a listing the storage keeps (a PROPFIND's member responses, the editor's JSON
// listing), kept beside it: an unchanged listing is answered without formatting it again, a changed one
// by formatting only the entries that changed. Keyed by what the text is and the listing's state
// (storage::ListingState); bounded in memory, the least recently used going first. Safe to share
// between threads.

#include "storage/storage.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovo::files {

enum class ListingText : char {
    dav_members = 'd',   // the multistatus responses of a directory's members
    json_listing = 'j',  // the file API's listing
};

struct ListingKey {
    ListingText kind;
    std::string_view dir;        // the listed directory's resource path
    std::string_view selection;  // anything else the text depends on (the properties asked for)
};

class ListingTexts {
public:
    static constexpr std::size_t default_limit = std::size_t(64) << 20;
    explicit ListingTexts(std::size_t limit = default_limit) : limit_(limit) {}

    // Text made from the listing as a whole: kept, and found, only for this very state of it.
    std::shared_ptr<const std::string> whole(const ListingKey& key, const storage::ListingState& state);
    std::shared_ptr<const std::string> keep_whole(const ListingKey& key, const storage::ListingState& state,
                                                  std::string text);

    // Text made entry by entry: `format` appends one entry's text and is called only for entries whose
    // text was not kept for this listing or changed since. All entries' text, in listing order.
    using FormatEntry = std::function<void(const storage::DirEntry&, std::string&)>;
    std::shared_ptr<const std::string> per_entry(const ListingKey& key, const storage::ListingState& state,
                                                 const FormatEntry& format);

    std::size_t bytes() const;

private:
    // Text of one listing: entry i's piece is text[ends[i-1], ends[i]) when made per entry.
    struct Made {
        std::uint64_t serial = 0;
        std::uint64_t refreshes = 0;  // the listing's, when the text was made
        std::string text;
        std::vector<std::size_t> ends;
    };
    struct Slot {
        std::shared_ptr<const Made> made;
        std::list<std::string>::iterator lru;
    };

    static std::string key_of(const ListingKey& key);
    std::shared_ptr<const Made> find(const std::string& key);
    std::shared_ptr<const Made> keep(std::string key, Made made);

    std::size_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Slot> slots_;
    std::list<std::string> lru_;  // most recently used first
    std::size_t bytes_ = 0;
};

}  // namespace kovo::files
