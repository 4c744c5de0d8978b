// HTTP/1.0 and HTTP/1.1 connections: parse a head, hand the request over with a streaming body,
// write the answer, and keep going while keep-alive and framing allow.

#include "http/deadline.hpp"
#include "http/http1_response.hpp"
#include "http/limits.hpp"
#include "http/server.hpp"
#include "http/sessions.hpp"

#include "common/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace kovo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t head_read = 1024;  // grows for larger heads
constexpr std::size_t body_read = 64 * 1024;
// Scratch for answer heads grown past this by a large head is given back once the answer is written.
constexpr std::size_t idle_capacity = 4096;
// An unread rest of a body up to this size is read and dropped to keep the connection.
constexpr std::size_t drain_limit = 64 * 1024;
// Bounds of the read-and-drop phase before closing.
constexpr std::size_t linger_bytes = 4 << 20;
constexpr auto linger_time = std::chrono::seconds(1);

// Fills a Request from the wire. Body bytes are not copied: each piece is a view into the read buffer.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    explicit RequestParser(Request& req) : req_(req)
    {
        // The raw bound; on_field_impl also bounds the fields by count and by their accounted size.
        header_limit(static_cast<std::uint32_t>(max_header_bytes));
        body_limit(boost::none);  // handlers enforce their own
    }
    int version() const { return version_; }
    bool expects_continue() const { return expects_continue_; }
    // RFC 9112 §6.1, §6.3: a transfer coding that does not end in chunked, or any in HTTP/1.0, leaves the
    // body's length unknown; reading on would take the body for the next request.
    bool has_sound_framing() const { return !saw_transfer_encoding_ || (chunked() && version_ >= 11); }
    std::string_view take_piece() { return std::exchange(piece_, {}); }

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override
    {
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        version_ = version;
    }
    void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value, error_code& ec) override
    {
        header_bytes_ += name.size() + value.size() + header_field_overhead;
        if (req_.headers.size() == max_header_fields || header_bytes_ > max_header_bytes) {
            ec = bhttp::error::header_limit;
            return;
        }
        if (field == bhttp::field::expect && iequals(value, "100-continue")) expects_continue_ = true;
        if (field == bhttp::field::transfer_encoding) saw_transfer_encoding_ = true;
        req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override
    {
        piece_ = std::string_view(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override
    {
        piece_ = std::string_view(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Request& req_;
    int version_ = 11;
    bool expects_continue_ = false;
    bool saw_transfer_encoding_ = false;
    std::size_t header_bytes_ = 0;
    std::string_view piece_;
};

enum class Head { ready, gone, malformed, too_large };

// RFC 9112 §3.2.2: an absolute-form target is routed by its path, and its authority replaces any Host
// field, so that it is checked as Host would be. False for a target this server cannot be: another
// scheme, or user information in the authority.
bool to_origin_form(Request& req)
{
    if (req.target.starts_with('/') || req.target == "*") return true;
    auto url = boost::urls::parse_absolute_uri(req.target);
    if (!url) return true;  // authority-form (CONNECT) and junk go on as they are and meet their refusals
    if (url->scheme_id() != boost::urls::scheme::http || url->has_userinfo()) return false;
    std::string target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) target.append("?").append(url->encoded_query());
    req.headers.set("host", std::string(url->encoded_host_and_port()));
    req.target = std::move(target);
    return true;
}

class Connection final : public BodyReader {
public:
    Connection(tcp::socket socket, std::string_view preread, const Handler& handler, const Timeouts& timeouts)
        : socket_(std::move(socket)), handler_(handler), timeouts_(timeouts),
          deadline_(socket_.get_executor(), timeouts.resolution(), [](void* self) { static_cast<Connection*>(self)->cut(); },
                    this)
    {
        auto space = buffer_.prepare(std::max(preread.size(), head_read));
        std::memcpy(space.data(), preread.data(), preread.size());
        buffer_.commit(preread.size());
    }

    asio::awaitable<void> run();
    asio::awaitable<Result<std::string_view, std::error_code>> read() override;
    bool known_empty() const override { return !body_error_ && parser_->is_done(); }

private:
    asio::awaitable<bool> serve_one(const std::optional<tcp::endpoint>& peer);
    asio::awaitable<Head> read_head(RequestParser& parser);
    asio::awaitable<error_code> fill(std::size_t at_least);
    asio::awaitable<error_code> wake();
    asio::awaitable<Response> call_handler(Request& req, bool& failed);
    asio::awaitable<bool> finish_body();
    asio::awaitable<void> refuse(Head head);
    asio::awaitable<void> linger_close();
    void cut();

    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::string head_;  // scratch for answer heads
    const Handler& handler_;
    const Timeouts& timeouts_;
    Deadline deadline_;
    bool timed_out_ = false;
    RequestParser* parser_ = nullptr;  // of the request being served
    bool continue_pending_ = false;
    std::error_code body_error_;
};

// The client let a time-out pass: every wait on the socket ends now. The descriptor stays open until
// the connection is gone, since a sendfile on the blocking pool may still hold its number.
void Connection::cut()
{
    timed_out_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.cancel(ec);
}

asio::awaitable<void> Connection::run()
{
    error_code ec;
    socket_.non_blocking(true, ec);  // lets answers be written without waiting when the socket takes them
    std::optional<tcp::endpoint> peer;
    if (auto remote = socket_.remote_endpoint(ec); !ec) peer = remote;
    for (;;) {
        // Waiting here, not deeper down, keeps only this frame and the wait's alive on an idle connection.
        if (buffer_.size() == 0) {
            deadline_.after(timeouts_.idle);
            if (co_await wake()) co_return;
        }
        if (!co_await serve_one(peer)) co_return;
        if (head_.capacity() > idle_capacity) head_ = std::string();
    }
}

// Between requests the connection holds no read buffer: it waits until the socket is readable (no
// read that can only say "not yet"), then reads the next head into a fresh, small buffer.
asio::awaitable<error_code> Connection::wake()
{
    buffer_ = beast::flat_buffer();
    for (;;) {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec) co_return ec;
        auto space = buffer_.prepare(head_read);
        std::size_t n = socket_.read_some(space, ec);
        buffer_.commit(n);
        if (ec != asio::error::would_block) co_return ec;
    }
}

// False once the connection is done with, whether closed here or broken.
asio::awaitable<bool> Connection::serve_one(const std::optional<tcp::endpoint>& peer)
{
    Request req;
    req.peer = peer;
    req.body = this;
    RequestParser parser(req);
    parser_ = &parser;
    body_error_ = {};
    Head head = co_await read_head(parser);
    if (head == Head::gone) co_return false;
    if (head != Head::ready) {
        co_await refuse(head);
        co_return false;
    }
    continue_pending_ = parser.expects_continue() && parser.version() >= 11 && !parser.is_done();
    Http1Exchange exchange{parser.version(), req.method == "HEAD", parser.keep_alive()};

    if (!to_origin_form(req)) {
        co_await refuse(Head::malformed);
        co_return false;
    }
    bool failed = false;
    deadline_.clear();  // the handler's own work has no time-out; waits for the client have
    Response res = co_await call_handler(req, failed);
    exchange.keep_alive = exchange.keep_alive && !failed && co_await finish_body();
    SendWatch watch{deadline_, timeouts_.send};
    watch.progress();
    auto written = co_await write_response(socket_, res, exchange, head_, watch);
    if (!written) co_return false;
    if (!*written) co_await linger_close();
    co_return *written;
}

asio::awaitable<Response> Connection::call_handler(Request& req, bool& failed)
{
    try {
        co_return co_await handler_(req);
    } catch (...) {
        failed = true;
    }
    co_return handler_failure();
}

// The head must be complete within its time from its first byte, however it trickles in; a head that
// arrived whole (the usual case) touches no timer.
asio::awaitable<Head> Connection::read_head(RequestParser& parser)
{
    for (bool timed = false;; timed = true) {
        if (buffer_.size() > 0) {
            error_code ec;
            buffer_.consume(parser.put(buffer_.data(), ec));
            if (!ec && parser.is_header_done()) co_return parser.has_sound_framing() ? Head::ready : Head::malformed;
            if (ec == bhttp::error::header_limit) co_return Head::too_large;
            if (ec && ec != bhttp::error::need_more) co_return Head::malformed;
        }
        if (!timed) deadline_.after(timeouts_.head);
        if (co_await fill(head_read)) co_return Head::gone;
    }
}

asio::awaitable<error_code> Connection::fill(std::size_t at_least)
{
    std::size_t room = buffer_.capacity() - buffer_.size();
    auto space = buffer_.prepare(room >= at_least / 2 ? room : std::max(at_least, buffer_.size()));
    auto [ec, n] = co_await socket_.async_read_some(space, use_tuple);
    buffer_.commit(n);
    co_return ec;
}

asio::awaitable<Result<std::string_view, std::error_code>> Connection::read()
{
    auto& parser = *parser_;
    if (body_error_) co_return body_error_;
    if (parser.is_done()) co_return std::string_view();
    if (std::exchange(continue_pending_, false)) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline_.after(timeouts_.send);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(go_on), use_tuple);
        deadline_.clear();
        if (ec) co_return body_error_ = ec;
    }
    for (;;) {
        if (buffer_.size() > 0) {
            error_code ec;
            buffer_.consume(parser.put(buffer_.data(), ec));
            if (ec && ec != bhttp::error::need_more) body_error_ = ec;
            if (auto piece = parser.take_piece(); !piece.empty()) co_return piece;
            if (body_error_) co_return body_error_;
            if (parser.is_done()) co_return std::string_view();
            if (!ec) continue;  // a chunk header or trailer went by
        }
        deadline_.after(timeouts_.body);
        auto ec = co_await fill(body_read);
        deadline_.clear();
        if (timed_out_) co_return body_error_ = std::make_error_code(std::errc::timed_out);
        if (ec == asio::error::eof) co_return body_error_ = body_ended_early();
        if (ec) co_return body_error_ = ec;
    }
}

// True when the request is read to its end, so the next bytes are the next request. A client waiting
// for "100 Continue" may or may not send its body now, so that connection cannot go on.
asio::awaitable<bool> Connection::finish_body()
{
    if (parser_->is_done()) co_return true;
    if (continue_pending_) co_return false;
    if (auto left = parser_->content_length_remaining(); left && *left > drain_limit) co_return false;
    std::size_t drained = 0;
    while (drained <= drain_limit) {
        auto piece = co_await read();
        if (!piece) co_return false;
        if (piece->empty()) co_return true;
        drained += piece->size();
    }
    co_return false;
}

asio::awaitable<void> Connection::refuse(Head head)
{
    std::string_view answer = head == Head::too_large
                                  ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n"
                                  : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    deadline_.after(timeouts_.send);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(answer), use_tuple);
    if (!ec) co_await linger_close();
}

// Closing with unread input makes the kernel send a reset, which can destroy the answer before the
// client reads it. So stop sending, then read and drop what comes, for a bounded time and amount.
asio::awaitable<void> Connection::linger_close()
{
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto discard = [this]() -> asio::awaitable<void> {
        char sink[4096];
        for (std::size_t total = 0; total < linger_bytes;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) co_return;
            total += n;
        }
    };
    asio::steady_timer timer(socket_.get_executor(), linger_time);
    co_await (discard() || timer.async_wait(asio::use_awaitable));
    socket_.close(ec);
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::string preread, const Handler& handler,
                                  const Timeouts& timeouts)
{
    Connection connection(std::move(socket), preread, handler, timeouts);
    preread = std::string();
    co_await connection.run();
}

}  // namespace kovo::http
