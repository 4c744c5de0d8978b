#pragma once
// An HTTP/1 answer whose body is a stretch of an open file, sent with sendfile(): the file's pages go to
// the socket without a copy through user space.

#include "common/message.hpp"
#include "http/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace kovo::http {

// Writes `head`, then the span; `head` need only last until the first wait. sendfile() may wait on the
// disk, so it runs on the blocking pool, where it also waits a little for room in the socket's buffer;
// a slower reader is waited for on the connection's own thread. The socket must be in non-blocking
// mode. A file that ends before the span is an error. `watch` is told of each step that moved bytes.
asio::awaitable<boost::system::error_code> send_file(asio::ip::tcp::socket& socket, std::string_view head,
                                                     const FileSpan& span, const SendWatch& watch);

}  // namespace kovo::http
