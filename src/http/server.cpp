// The listener and the per-connection protocol detection; sessions do the rest.

#include "http/server.hpp"
#include "http/sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <string_view>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kovo::http {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t first_read = 1024;

[[noreturn]] void throw_os_error(const boost::system::error_code& ec, const char* what)
{
    throw std::system_error(ec.value(), std::system_category(), what);
}

bool could_be_h2(std::string_view seen)
{
    return h2_preface.starts_with(seen.substr(0, h2_preface.size()));
}

// Reads until the bytes either are the whole preface or stop matching it. False: the peer went away first.
asio::awaitable<bool> read_first_bytes(tcp::socket& socket, std::string& seen)
{
    while (seen.size() < h2_preface.size() && could_be_h2(seen)) {
        std::size_t had = seen.size();
        seen.resize(had + first_read);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(seen.data() + had, first_read), use_tuple);
        seen.resize(had + n);
        if (ec) co_return false;
    }
    co_return true;
}

// Each connection co-owns the handler, so frames left behind by stop() never outlive it.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler)
{
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string seen;
    if (!co_await read_first_bytes(socket, seen)) co_return;
    seen.shrink_to_fit();  // the session may hold this copy for the connection's whole life
    if (seen.starts_with(h2_preface))
        co_await serve_http2(std::move(socket), std::move(seen), *handler);
    else
        co_await serve_http1(std::move(socket), std::move(seen), *handler);
}

bool is_transient(const boost::system::error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                  std::shared_ptr<const Handler> handler)
{
    asio::steady_timer pause(acceptor.get_executor());
    for (std::size_t next = 0;; ++next) {
        auto& target = *contexts[next % contexts.size()];
        tcp::socket socket(target);
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        if (!ec) {
            asio::co_spawn(target, serve_connection(std::move(socket), handler), asio::detached);
            continue;
        }
        if (!acceptor.is_open()) co_return;
        if (is_transient(ec)) continue;
        // Out of descriptors or memory: retrying at once would only spin.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace

Server::Server(unsigned threads)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (unsigned i = 0; i < std::max(1u, threads); ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server()
{
    stop();
    acceptor_.reset();
    contexts_.clear();
}

asio::ip::tcp::endpoint Server::listen(const asio::ip::tcp::endpoint& at)
{
    int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    auto acceptor = std::make_unique<tcp::acceptor>(*contexts_.front());
    boost::system::error_code ec;
    acceptor->assign(at.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        throw_os_error(ec, "socket");
    }
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) throw_os_error(ec, "setsockopt");
    acceptor->bind(at, ec);
    if (ec) throw_os_error(ec, "bind");
    acceptor->listen(128, ec);
    if (ec) throw_os_error(ec, "listen");
    auto bound = acceptor->local_endpoint(ec);
    if (ec) throw_os_error(ec, "getsockname");
    acceptor_ = std::move(acceptor);
    return bound;
}

void Server::run(Handler handler)
{
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    for (auto& context : contexts_) busy.push_back(asio::make_work_guard(*context));
    if (acceptor_) asio::co_spawn(*contexts_.front(), accept_loop(*acceptor_, contexts_, shared), asio::detached);

    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        threads.emplace_back([&context = *contexts_[i]] { context.run(); });
    contexts_.front()->run();
}

void Server::stop()
{
    for (auto& context : contexts_) context->stop();
}

}  // namespace kovo::http
