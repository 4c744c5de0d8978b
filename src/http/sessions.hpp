#pragma once
// The connection sessions. Each serves requests until its connection ends; `timeouts` must outlive it.

#include "common/message.hpp"
#include "http/limits.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace kovo::http {

// An accepted connection: HTTP/2 by prior knowledge when it opens with the connection preface, else
// HTTP/1.x. Co-owns the handler, so a connection left behind when the server stops never outlives it.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       const Timeouts& timeouts);

// HTTP/1.0 and HTTP/1.1 with persistent connections and pipelining; `preread` was read from the
// socket before.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string preread, const Handler& handler,
                                  const Timeouts& timeouts = Timeouts::standard());

// HTTP/2 over cleartext by prior knowledge; `preread` starts with (part of) the connection preface.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string preread, const Handler& handler,
                                  const Timeouts& timeouts = Timeouts::standard());

}  // namespace kovo::http
