// The listener; the sessions tell the protocols apart and do the rest.

#include "http/server.hpp"
#include "http/date_field.hpp"
#include "http/sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

namespace kovo::http {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void throw_os_error(const boost::system::error_code& ec, const char* what)
{
    throw std::system_error(ec.value(), std::system_category(), what);
}

// Failures that concern a single attempt, after which accept_loop tries again without a pause.
bool is_transient(const boost::system::error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

bool is_out_of_descriptors(const boost::system::error_code& ec)
{
    // The first is the limit of this process (EMFILE); ENFILE is the table of the whole system,
    // built by hand from its errno value.
    return ec == asio::error::no_descriptors || ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

// One descriptor kept free, so that when the others are all taken a waiting client can still be
// accepted and told so, instead of waiting in the backlog without an answer.
class Reserve {
public:
    // Opening may fail; the object then holds nothing and held() says so.
    Reserve() { take(); }
    ~Reserve() { release(); }
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;
    bool held() const { return fd_ >= 0; }
    void take()
    {
        if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    void release()
    {
        if (fd_ >= 0) ::close(fd_);
        // Forgetting the number keeps a second release, such as the destructor's, from closing a
        // descriptor that has since been given to someone else.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Accepts one waiting client with the reserve's descriptor, answers 503 and closes. The request, when
// it is there already, is read first: closing with unread input would reset the answer away.
void refuse_one(tcp::acceptor& acceptor, Reserve& reserve)
{
    std::string busy = "HTTP/1.1 503 Service Unavailable\r\nDate: ";
    busy.append(current_date()).append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Frees the one slot accept4 needs. Another thread may take it first; accept4 then fails and
    // the client stays in the backlog.
    reserve.release();
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        char sink[4096];
        // The socket is non-blocking, so this ends with EAGAIN once the bytes that have arrived
        // are read, instead of holding up the accepting thread.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    // Only after the client's descriptor is closed is there a slot to take back. If that fails,
    // held() is false and accept_loop pauses at the next shortage.
    reserve.take();
}

// Runs on the first io_context and hands connections to all of them in turn: with three contexts
// 0, 1, 2, 0. The references must outlive the coroutine; the handler is shared, and each
// connection gets its own share.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                  std::shared_ptr<const Handler> handler, const Timeouts& timeouts)
{
    asio::steady_timer pause(acceptor.get_executor());
    Reserve reserve;
    for (std::size_t next = 0;; ++next) {
        auto& target = *contexts[next % contexts.size()];
        // Tied to the target's io_context from the start, so the connection's work runs on that
        // context's thread and not on the accepting one.
        tcp::socket socket(target);
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        if (!ec) {
            asio::co_spawn(target, serve_connection(std::move(socket), handler, timeouts), asio::detached);
            continue;
        }
        if (!acceptor.is_open()) co_return;
        if (is_transient(ec)) continue;
        if (is_out_of_descriptors(ec) && reserve.held()) {
            refuse_one(acceptor, reserve);
            continue;
        }
        // Out of memory, or the reserve is gone too: retrying at once would only spin.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        // Does nothing while the reserve is held; otherwise this is where a lost one is regained.
        reserve.take();
    }
}

}  // namespace

void raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

Server::Server(unsigned threads, Timeouts timeouts) : timeouts_(timeouts)
{
    // Applies to the whole process: a write to a connection the peer has closed then returns EPIPE
    // instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    // At least one context even for 0 threads, since listen() and run() use the first without
    // asking. The hint 1 says that one thread runs each.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server()
{
    // The order matters: the acceptor is registered with the first context and must go before it.
    // Clearing the contexts then destroys the coroutines still suspended in them.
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
    // From a successful assign on the acceptor owns fd and closes it, also when a later step
    // throws; only a failed assign leaves that to this function.
    acceptor->assign(at.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        throw_os_error(ec, "socket");
    }
    // Must come before bind, which is where address reuse is decided.
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) throw_os_error(ec, "setsockopt");
    acceptor->bind(at, ec);
    if (ec) throw_os_error(ec, "bind");
    acceptor->listen(128, ec);
    if (ec) throw_os_error(ec, "listen");
    auto bound = acceptor->local_endpoint(ec);
    if (ec) throw_os_error(ec, "getsockname");
    // Kept only once every step has succeeded, so a failed listen() leaves the member as it was.
    acceptor_ = std::move(acceptor);
    return bound;
}

void Server::run(Handler handler)
{
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    // Without the guards a context with nothing to do would return from run() at once, and its
    // thread would be gone before its first connection.
    for (auto& context : contexts_) busy.push_back(asio::make_work_guard(*context));
    if (acceptor_) asio::co_spawn(*contexts_.front(), accept_loop(*acceptor_, contexts_, shared, timeouts_), asio::detached);

    // Declared last, so destroyed first: the joins wait until every other context has stopped,
    // while the guards and the handler still exist.
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        threads.emplace_back([&context = *contexts_[i]] { context.run(); });
    contexts_.front()->run();
}

void Server::stop()
{
    // Returns without waiting, and open connections are not drained: their coroutines stay
    // suspended until the contexts are destroyed.
    for (auto& context : contexts_) context->stop();
}

}  // namespace kovo::http
