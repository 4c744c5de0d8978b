#pragma once
// Preconditions: RFC 7232 if-match / if-none-match / if-modified-since / if-unmodified-since and the
// WebDAV "If" header (RFC 4918 §10.4), in the two orders the methods use.

#include "webdav/dav_request.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kovo::webdav {

// The HTTP preconditions alone: 0 for no status, else 304 or 412. `meta` is null for a missing resource.
int http_preconditions(const Headers& headers, std::string_view method, const Metadata* meta);

struct IfOutcome {
    bool satisfied = true;
    std::vector<std::string> tokens;  // the submitted state tokens (not those starting with "DAV:")
};

// An "If" header of more than 64 lists (so also of more than 64 tagged resources): malformed for any real
// client, and refused before its resources are looked up.
bool is_if_header_too_large(const Headers& headers);

// The "If" header; tagged resources are looked up through `store`.
asio::awaitable<IfOutcome> evaluate_if(const DavRequest& dav, const Metadata* meta);

enum class Order {
    write,  // HTTP preconditions, then "If": PUT, PATCH, PROPPATCH, MKCOL, DELETE, COPY, MOVE
    read,   // "If", then HTTP preconditions: GET, HEAD, LOCK
};

// 0 when the request may go on, else the status (304 or 412) the preconditions give.
asio::awaitable<int> check_conditions(const DavRequest& dav, const Metadata* meta, Order order);

// An entity-tag header value: W/ marks weak; strong comparison never matches a weak tag.
struct EntityTag {
    std::string text;
    bool weak = false;
};
std::optional<EntityTag> parse_entity_tag(std::string_view value);  // the whole value, one tag
bool strong_match(const EntityTag& tag, const std::optional<std::string>& current);

}  // namespace kovo::webdav
