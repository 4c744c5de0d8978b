#pragma once
// Writes one Response on an HTTP/1 connection: status line, the handler's fields in its order and
// spelling, the framing fields the handler left out, then the body.

#include "common/message.hpp"
#include "http/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>


namespace kovo::http {

// What the answer depends on besides the Response itself.
struct Http1Exchange {
    int version = 11;         // of the request: 10 or 11
    bool head = false;        // answer to HEAD: fields only
    bool keep_alive = true;   // the request and its body allow another request after it
};

// `watch` is told of each write's progress. The result says whether the connection may carry another
// request; an error means the connection broke. The socket must be in non-blocking mode.
asio::awaitable<Result<bool, std::error_code>> write_response(asio::ip::tcp::socket& socket, Response& res,
                                                              const Http1Exchange& exchange, const SendWatch& watch);

}  // namespace kovo::http
