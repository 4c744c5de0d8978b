#pragma once
// The WebDAV methods and the table that dispatches to them (endpoint.cpp).

#include "webdav/dav_request.hpp"

#include <span>
#include <string_view>

namespace kovo::webdav {

// Content transfer (transfer.cpp).
asio::awaitable<DavResult> get_or_head(DavRequest& dav);
asio::awaitable<DavResult> put_or_patch(DavRequest& dav);

// Properties (propfind.cpp, proppatch.cpp).
asio::awaitable<DavResult> propfind(DavRequest& dav);
asio::awaitable<DavResult> proppatch(DavRequest& dav);

// Namespace operations and locks (namespace_ops.cpp, locks.cpp).
asio::awaitable<DavResult> make_collection(DavRequest& dav);
asio::awaitable<DavResult> delete_resource(DavRequest& dav);
asio::awaitable<DavResult> copy_or_move(DavRequest& dav, bool move);
asio::awaitable<DavResult> lock(DavRequest& dav);
asio::awaitable<DavResult> unlock(DavRequest& dav);

// How a method takes its request body.
enum class BodyRule {
    none,      // read before dispatch; a non-empty one is refused (415)
    read,      // read whole before dispatch, up to the limit (413 past it)
    streamed,  // left to the method, which reads it from req.body
};

struct DavMethod {
    std::string_view name;  // matched with its letter case (RFC 9110 §9.1)
    asio::awaitable<DavResult> (*handler)(DavRequest&);  // null: recognised, answered 501 after the checks
    BodyRule body;
};

// Every method the endpoint knows (endpoint.cpp). OPTIONS is not among them: the CORS stage answers it.
std::span<const DavMethod> dav_methods();

}  // namespace kovo::webdav
