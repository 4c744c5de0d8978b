#pragma once
// The WebDAV "If" header (RFC 4918 §10.4), and the HTTP preconditions (files/preconditions.hpp) with it
// in the two orders the methods use.

#include "webdav/dav_request.hpp"

#include <string>
#include <vector>

namespace kovo::webdav {

struct IfOutcome {
    bool satisfied = true;
    std::vector<std::string> tokens;  // the submitted state tokens (not those starting with "DAV:")
};

// An "If" header of more than 64 lists (so also of more than 64 tagged resources): malformed for any real
// client, and refused before its resources are looked up.
bool is_if_header_too_large(const Headers& headers);

// The "If" header; tagged resources are looked up through `store`.
asio::awaitable<IfOutcome> evaluate_if(const DavRequest& dav, const storage::Metadata* meta);

enum class Order {
    write,  // HTTP preconditions, then "If": PUT, PATCH, PROPPATCH, MKCOL, DELETE, COPY, MOVE
    read,   // "If", then HTTP preconditions: GET, HEAD, LOCK
};

// 0 when the request may go on, else the status (304 or 412) the preconditions give.
asio::awaitable<int> check_conditions(const DavRequest& dav, const storage::Metadata* meta, Order order);

}  // namespace kovo::webdav
