#pragma once
// The two connection sessions. Each takes the socket and the bytes already read while the
// protocol was detected, and serves requests until the connection ends.

#include "common/message.hpp"
#include "http/limits.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace kovo::http {

// HTTP/1.0 and HTTP/1.1 with persistent connections and pipelining.
// `timeouts` must outlive the session.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string preread, const Handler& handler,
                                  const Timeouts& timeouts = Timeouts::standard());

// HTTP/2 over cleartext by prior knowledge; `preread` starts with (part of) the connection preface.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string preread, const Handler& handler,
                                  const Timeouts& timeouts = Timeouts::standard());

}  // namespace kovo::http
