#pragma once
// The HTTP preconditions of a file (RFC 9110 §13): if-match, if-none-match, if-modified-since,
// if-unmodified-since and if-range, over entity tags and modification times. Pure headers and metadata.

#include "common/message.hpp"
#include "storage/storage.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kovo::files {

// 0 for no status, else 304 or 412, evaluated in RFC 9110 §13.2.2 order. `meta` is null for a missing
// resource.
int http_preconditions(const Headers& headers, std::string_view method, const storage::Metadata* meta);

// Whether the ranges of a request may be served (RFC 9110 §13.1.5): no "If-Range", or one naming the
// file as it is, a date by its exact modification second, a tag by strong comparison.
bool if_range_allows(const Headers& headers, const storage::Metadata& meta);

// An entity-tag header value: W/ marks weak; strong comparison never matches a weak tag.
struct EntityTag {
    std::string text;
    bool weak = false;
};
std::optional<EntityTag> parse_entity_tag(std::string_view value);  // the whole value, one tag
bool strong_match(const EntityTag& tag, const std::optional<std::string>& current);

// The fields of a header, joined by `separator`: a list split over several fields is one list.
std::string joined_fields(const Headers& headers, std::string_view name, std::string_view separator);

}  // namespace kovo::files
