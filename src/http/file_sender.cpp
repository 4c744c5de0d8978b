// sendfile() on the connection's thread while the file's pages are all in the page cache, else on the
// blocking pool; the wait for a slow reader on the connection's thread.
#include "http/file_sender.hpp"

#include "common/blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo::http {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t per_call = 2 << 20;  // the kernel holds the socket's lock for a whole call
constexpr int room_wait_ms = 20;             // then the pool thread is given back

struct Progress {
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
    int error = 0;
};

bool has_room(int socket, int wait_ms)
{
    pollfd waiting{socket, POLLOUT, 0};
    return ::poll(&waiting, 1, wait_ms) > 0;  // POLLERR and POLLHUP count: the next call reports them
}

// On the pool: sends until the span is done, an error, or no room came for a while.
Progress push(int socket, int file, Progress at)
{
    while (at.left > 0) {
        auto offset = static_cast<off_t>(at.offset);
        ssize_t n = ::sendfile(socket, file, &offset, std::min(at.left, per_call));
        if (n > 0) {
            at.offset += static_cast<std::uint64_t>(n);
            at.left -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            at.error = EIO;  // the file ended early: it shrank meanwhile
        } else if (errno == EAGAIN) {
            if (!has_room(socket, room_wait_ms)) break;
        } else if (errno != EINTR) {
            at.error = errno;
        }
        if (at.error) break;
    }
    return at;
}

// On the connection's thread: one call for up to `n` cached bytes, as much as the socket takes.
Progress send_cached(int socket, int file, Progress at, std::uint64_t n)
{
    for (;;) {
        auto offset = static_cast<off_t>(at.offset);
        ssize_t sent = ::sendfile(socket, file, &offset, n);
        if (sent > 0) {
            at.offset += static_cast<std::uint64_t>(sent);
            at.left -= static_cast<std::uint64_t>(sent);
        } else if (sent == 0) {
            at.error = EIO;  // the file ended early: it shrank meanwhile
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN) {
            at.error = errno;
        }
        return at;
    }
}

}  // namespace

asio::awaitable<boost::system::error_code> send_file(tcp::socket& socket, std::string_view head, const FileSpan& span,
                                                     const SendWatch& watch)
{
    boost::system::error_code ec;
    // MSG_MORE: the head waits for the first file bytes and leaves in the same segment.
    std::size_t sent = socket.send(asio::buffer(head), MSG_MORE, ec);
    if (ec && ec != asio::error::would_block) co_return ec;
    if (sent < head.size()) {
        std::string rest(head.substr(sent));  // the head may be scratch that is reused while this waits
        auto [error, n] = co_await asio::async_write(socket, asio::buffer(rest), use_tuple);
        if (error) co_return error;
    }
    int fd = socket.native_handle();
    Progress at{span.offset, span.length};
    while (at.left > 0) {
        watch.progress();
        std::uint64_t next = std::min(at.left, per_call);
        if (span.pages->cached(at.offset, next)) {
            at = send_cached(fd, span.fd, at, next);
            if (at.error) co_return boost::system::error_code(at.error, boost::system::system_category());
            if (at.left > 0 && !has_room(fd, 0)) {
                auto [error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
                if (error) co_return error;
            }
            continue;
        }
        at = co_await run_blocking([fd, file = span.fd, at] { return push(fd, file, at); });
        if (at.error) co_return boost::system::error_code(at.error, boost::system::system_category());
        // Looked at here first: room that came after the pool thread gave up would wake no waiter.
        if (at.left == 0 || has_room(fd, 0)) continue;
        auto [error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (error) co_return error;
    }
    co_return boost::system::error_code();
}

}  // namespace kovo::http
