#pragma once
// The HTTP listener: accepts TCP connections, tells HTTP/2 prior knowledge from HTTP/1.x by the
// connection preface, and serves both through one Handler. Knows no routes.

#include "common/message.hpp"
#include "http/limits.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

namespace kovo::http {

// Raises the soft limit on open descriptors to the hard one: each connection costs one, the usual
// soft limit of 1024 would lock clients out long before memory runs short.
void raise_open_file_limit();

class Server {
public:
    // One io_context, each run by one thread; connections are spread over them.
    explicit Server(unsigned threads, Timeouts timeouts = {});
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
    Timeouts timeouts_;
};

}  // namespace kovo::http
