// Connections from their first byte: one that opens with the HTTP/2 preface (protocol_detection.hpp) goes
// to the HTTP/2 session; HTTP/1.0 and HTTP/1.1 are served here: parse a head, hand the request over with a
// streaming body, write the answer, and keep going while keep-alive and framing allow.

#include "http/date_field.hpp"
#include "http/deadline.hpp"
#include "http/http1_response.hpp"
#include "http/limits.hpp"
#include "http/protocol_detection.hpp"
#include "http/server.hpp"
#include "http/sessions.hpp"
#include "http/websocket_session.hpp"

#include "common/framing.hpp"
#include "common/path_bounds.hpp"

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
#include <array>
#include <memory>
#include <optional>
#include <span>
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
// One read when an idle connection wakes: usually the whole next request, or a batch of pipelined ones.
constexpr std::size_t wake_read = 16 * 1024;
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
    bool target_too_long() const { return target_too_long_; }

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         error_code& ec) override
    {
        if (target.size() > max_target_bytes) {
            target_too_long_ = true;
            ec = bhttp::error::bad_target;
            return;
        }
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
    bool target_too_long_ = false;
    std::size_t header_bytes_ = 0;
    std::string_view piece_;
};

enum class Head { ready, more, gone, malformed, too_large, target_too_long };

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

// The bytes of a wake-up read. They are parsed at once, before anything else runs on the thread, and
// only what the head leaves over is copied to the connection: so one buffer serves all connections of
// a thread, and an idle connection holds none.
std::span<char> wake_scratch()
{
    // On the heap, made on first use, as thread-local storage itself costs memory on every thread.
    using Bytes = std::array<char, wake_read>;
    thread_local std::unique_ptr<Bytes> bytes;
    if (!bytes) bytes = std::make_unique_for_overwrite<Bytes>();
    return *bytes;
}

class Connection final : public BodyReader {
public:
    Connection(tcp::socket socket, const Handler& handler, const Timeouts& timeouts)
        : socket_(std::move(socket)), handler_(handler), timeouts_(timeouts),
          deadline_(socket_.get_executor(), timeouts.resolution(), [](void* self) { static_cast<Connection*>(self)->cut(); },
                    this)
    {
    }

    // A connection's whole life in one coroutine frame, which holds the Connection. `owner` co-owns the
    // handler (may be null); `preread` was read before; with `detect`, a connection that opens with the
    // HTTP/2 preface goes to the HTTP/2 session.
    static asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Handler> owner,
                                       const Handler& handler, const Timeouts& timeouts, std::string preread,
                                       bool detect);
    asio::awaitable<Result<std::string_view, std::error_code>> read() override;
    bool known_empty() const override { return !body_error_ && parser_->is_done(); }

private:
    asio::awaitable<std::optional<Opening>> opening();
    asio::awaitable<bool> serve_one(const std::optional<tcp::endpoint>& peer, std::string_view fresh);
    Head parse_head(RequestParser& parser, std::string_view fresh);
    asio::awaitable<Head> read_head(RequestParser& parser);
    asio::awaitable<error_code> fill(std::size_t at_least);
    asio::awaitable<bool> finish_body();
    asio::awaitable<void> refuse(Head head);
    asio::awaitable<void> linger_close();
    void keep(std::string_view bytes);
    void cut();

    tcp::socket socket_;
    beast::flat_buffer buffer_;  // bytes read and not yet used; given back while idle
    const Handler& handler_;
    const Timeouts& timeouts_;
    Deadline deadline_;
    bool timed_out_ = false;
    bool late_once_ = false;  // the server's own lateness excused once (cut())
    RequestParser* parser_ = nullptr;  // of the request being served
    bool continue_pending_ = false;
    std::error_code body_error_;
};

// The client let a time-out pass: every wait on the socket ends now. The descriptor stays open until
// the connection is gone, since a sendfile on the blocking pool may still hold its number.
void Connection::cut()
{
    error_code ec;
    // Bytes waiting unread at the due time came in time: this server fell behind (a busy machine), not
    // the client. One more head's time per request, so a trickle still meets a bound.
    if (!late_once_ && socket_.available(ec) > 0) {
        late_once_ = true;
        deadline_.after(timeouts_.head);
        return;
    }
    timed_out_ = true;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.cancel(ec);
}

void Connection::keep(std::string_view bytes)
{
    if (bytes.empty()) return;
    auto space = buffer_.prepare(std::max(bytes.size(), head_read));
    std::memcpy(space.data(), bytes.data(), bytes.size());
    buffer_.commit(bytes.size());
}

asio::awaitable<void> Connection::serve(tcp::socket socket, [[maybe_unused]] std::shared_ptr<const Handler> owner,
                                        const Handler& handler, const Timeouts& timeouts, std::string preread,
                                        bool detect)
{
    Connection self(std::move(socket), handler, timeouts);
    self.keep(preread);
    preread = std::string();
    error_code ec;
    self.socket_.set_option(tcp::no_delay(true), ec);
    self.socket_.non_blocking(true, ec);  // lets answers be written without waiting when the socket takes them
    if (detect) {
        auto opening = co_await self.opening();
        if (!opening) co_return;
        if (*opening == Opening::http2) {
            std::string seen(static_cast<const char*>(self.buffer_.data().data()), self.buffer_.size());
            self.buffer_ = beast::flat_buffer();
            self.deadline_.clear();
            co_await serve_http2(std::move(self.socket_), std::move(seen), handler, timeouts);
            co_return;
        }
    }
    std::optional<tcp::endpoint> peer;
    if (auto remote = self.socket_.remote_endpoint(ec); !ec) peer = remote;
    for (;;) {
        std::string_view fresh;
        // Idle: no buffer, parser or request, only this frame and the wait. Waiting for readiness costs
        // one system call per request, as a read that finds nothing yet would, and holds no buffer.
        if (self.buffer_.size() == 0) {
            self.buffer_ = beast::flat_buffer();
            self.deadline_.after(timeouts.idle);
            auto [wait_error] = co_await self.socket_.async_wait(tcp::socket::wait_read, use_tuple);
            if (wait_error) co_return;
            auto scratch = wake_scratch();
            std::size_t n = self.socket_.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
            if (ec == asio::error::would_block) continue;
            if (ec) co_return;
            fresh = std::string_view(scratch.data(), n);
        }
        if (!co_await self.serve_one(peer, fresh)) co_return;
    }
}

// Reads until the first bytes tell the protocol; none when the peer went away or let its time pass
// first (the first byte's time, then the head's).
asio::awaitable<std::optional<Opening>> Connection::opening()
{
    deadline_.after(timeouts_.first_byte);
    for (bool head_started = false;;) {
        std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (Opening opening = opening_of(seen); opening != Opening::undecided) co_return opening;
        if (!seen.empty() && !std::exchange(head_started, true)) deadline_.after(timeouts_.head);
        if (co_await fill(head_read)) co_return std::nullopt;
    }
}

// False once the connection is done with, whether closed here or broken. `fresh` is a wake-up read
// (in the thread's scratch), or empty when the bytes are in the connection's buffer.
asio::awaitable<bool> Connection::serve_one(const std::optional<tcp::endpoint>& peer, std::string_view fresh)
{
    late_once_ = false;
    Request req;
    req.peer = peer;
    req.body = this;
    RequestParser parser(req);
    parser_ = &parser;
    body_error_ = {};
    Head head = parse_head(parser, fresh);
    if (head == Head::more) head = co_await read_head(parser);
    if (head == Head::gone) co_return false;
    if (head != Head::ready) {
        co_await refuse(head);
        co_return false;
    }
    continue_pending_ = parser.expects_continue() && parser.version() >= 11 && !parser.is_done();
    Http1Exchange exchange{parser.version(), req.method == "HEAD", parser.keep_alive()};

    // RFC 9112 §3.2: an HTTP/1.1 request names its host; HTTP/1.0 clients may not know the field.
    if (!to_origin_form(req) || (parser.version() >= 11 && !req.headers.contains("host"))) {
        co_await refuse(Head::malformed);
        co_return false;
    }
    deadline_.clear();  // the handler's own work has no time-out; waits for the client have
    std::optional<Response> res;
    try {
        res.emplace(co_await handler_(req));
    } catch (...) {
        // answered below: a coroutine cannot wait inside a catch block
    }
    bool failed = !res;
    if (failed) res.emplace(handler_failure());
    if (res->upgrade && parser.version() >= 11) {
        co_await serve_websocket(std::move(socket_), req, std::move(res->upgrade));
        co_return false;
    }
    exchange.keep_alive = exchange.keep_alive && !failed && (parser.is_done() || co_await finish_body());
    // A live answer may last for hours: it holds neither the request's fields nor, when it holds
    // nothing, the read buffer.
    if (auto* source = std::get_if<std::unique_ptr<BodySource>>(&res->body); source && (*source)->is_live()) {
        req.headers = Headers();
        if (buffer_.size() == 0) buffer_ = beast::flat_buffer();
    }
    SendWatch watch{deadline_, timeouts_.send};
    watch.progress();
    auto written = co_await write_response(socket_, *res, exchange, watch);
    if (!written) co_return false;
    if (!*written) co_await linger_close();
    co_return *written;
}

// Parses what there is. What `fresh` holds past the head (a body, the next requests, or a head still
// incomplete) moves to the connection's buffer.
Head Connection::parse_head(RequestParser& parser, std::string_view fresh)
{
    error_code ec;
    if (!fresh.empty()) {
        std::size_t used = parser.put(asio::buffer(fresh.data(), fresh.size()), ec);
        keep(fresh.substr(used));
    } else if (buffer_.size() > 0) {
        buffer_.consume(parser.put(buffer_.data(), ec));
    } else {
        return Head::more;
    }
    if (!ec && parser.is_header_done()) return parser.has_sound_framing() ? Head::ready : Head::malformed;
    if (ec == bhttp::error::header_limit) return Head::too_large;
    if (parser.target_too_long()) return Head::target_too_long;
    if (ec && ec != bhttp::error::need_more) return Head::malformed;
    return Head::more;
}

// The head must be complete within its time from its first byte, however it trickles in; a head that
// arrived whole (the usual case) never comes here.
asio::awaitable<Head> Connection::read_head(RequestParser& parser)
{
    deadline_.after(timeouts_.head);
    for (;;) {
        if (co_await fill(head_read)) co_return Head::gone;
        if (Head head = parse_head(parser, {}); head != Head::more) co_return head;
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
    std::string answer = head == Head::too_large         ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                         : head == Head::target_too_long ? "HTTP/1.1 414 URI Too Long\r\n"
                                                         : "HTTP/1.1 400 Bad Request\r\n";
    answer.append("Date: ").append(current_date()).append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       const Timeouts& timeouts)
{
    const Handler& served = *handler;
    return Connection::serve(std::move(socket), std::move(handler), served, timeouts, std::string(), true);
}

asio::awaitable<void> serve_http1(tcp::socket socket, std::string preread, const Handler& handler,
                                  const Timeouts& timeouts)
{
    return Connection::serve(std::move(socket), nullptr, handler, timeouts, std::move(preread), false);
}

}  // namespace kovo::http
