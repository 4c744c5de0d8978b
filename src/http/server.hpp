#pragma once
// The HTTP listener: accepts TCP connections, tells HTTP/2 prior knowledge from HTTP/1.x by the
// connection preface, and serves both through one Handler. Knows no routes.

#include "common/message.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

namespace kovo::http {

// Bounds of our own: a request head larger than this ends its connection.
constexpr std::size_t max_header_bytes = 1 << 20;

class Server {
public:
    // One io_context, each run by one thread; connections are spread over them.
    explicit Server(unsigned threads);
    ~Server();

    // Opens the listener (address reuse, backlog 128). Throws std::system_error on failure.
    // Returns the bound endpoint, so port 0 can be used in tests.
    asio::ip::tcp::endpoint listen(const asio::ip::tcp::endpoint& at);

    // Serves until stop(); the calling thread runs one of the io_contexts.
    void run(Handler handler);
    void stop();

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace kovo::http
