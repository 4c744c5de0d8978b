// HTTP/2 over cleartext by prior knowledge: nghttp2 turns bytes into frames, this coroutine owns the socket.

#include "http/sessions.hpp"

namespace kovo::http {

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string preread, const Handler& handler)
{
    (void)socket;
    (void)preread;
    (void)handler;
    co_return;
}

}  // namespace kovo::http
