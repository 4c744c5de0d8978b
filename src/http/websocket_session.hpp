#pragma once
// The WebSocket side of an HTTP/1.1 connection whose handler asked for an upgrade (Response::upgrade).

#include "common/message.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace kovo::http {

// Completes the opening handshake for `req` (a refused one is answered and ends here), runs `serve`
// with the channel, then closes the connection.
asio::awaitable<void> serve_websocket(asio::ip::tcp::socket socket, const Request& req,
                                      std::function<asio::awaitable<void>(MessageChannel&)> serve);

}  // namespace kovo::http
