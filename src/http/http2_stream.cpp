// One HTTP/2 stream: request fields and body in, the handler's answer out through a data provider.

#include "http/http2_stream.hpp"

#include "http/http2_connection.hpp"
#include "http/server.hpp"
#include "common/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace kovo::http::h2 {
namespace {

enum class StreamError { connection_lost = 1, reset_base = 0x100 };

class StreamCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "http2 stream"; }
    std::string message(int value) const override
    {
        if (value == int(StreamError::connection_lost)) return "connection closed before the request body ended";
        const char* code = nghttp2_http2_strerror(uint32_t(value - int(StreamError::reset_base)));
        return std::string("stream reset before the request body ended (") + code + ")";
    }
};

const StreamCategory& stream_category()
{
    static const StreamCategory category;
    return category;
}

// Connection-specific fields have no meaning in HTTP/2 (RFC 9113 §8.2.2).
constexpr std::string_view dropped_fields[] = {"connection", "keep-alive", "proxy-connection",
                                               "transfer-encoding", "upgrade", "te"};

bool is_dropped(std::string_view name)
{
    return std::any_of(std::begin(dropped_fields), std::end(dropped_fields),
                       [&](std::string_view dropped) { return iequals(name, dropped); });
}

bool has_upper(std::string_view name)
{
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string lower(std::string_view name)
{
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

nghttp2_nv field(std::string_view name, std::string_view value)
{
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::error_code connection_lost_error() { return {int(StreamError::connection_lost), stream_category()}; }

std::error_code stream_reset_error(uint32_t http2_code)
{
    return {int(StreamError::reset_base) + int(http2_code), stream_category()};
}

Stream::Stream(std::shared_ptr<Connection> connection, int32_t id)
    : connection_(std::move(connection)), id_(id), signal_(connection_->executor())
{
    signal_.expires_at(asio::steady_timer::time_point::max());
    request.body = this;
}

// Few bytes on the wire can name large HPACK table entries many times, so the limits are on decoded
// fields. Past them the head is dropped and the rest of the block only counted.
void Stream::add_field(std::string_view name, std::string_view value)
{
    header_bytes_ += name.size() + value.size() + header_field_overhead;
    if (head_too_large_) return;
    if (++header_fields_ > max_header_fields || header_bytes_ > max_header_bytes) {
        head_too_large_ = true;
        request.headers = Headers();
        return;
    }
    if (name.starts_with(':')) {
        if (name == ":method") request.method = value;
        else if (name == ":path") request.target = value;
        else if (name == ":authority") request.headers.set("host", value);
        return;
    }
    if (name == "host" && request.headers.contains("host")) return;
    // RFC 9113 §8.2.3: split cookie fields are joined again for an HTTP/1-style reader.
    if (name == "cookie") {
        request.headers.join("cookie", "; ", value);
        return;
    }
    if (name == "expect" && iequals(value, "100-continue")) expect_continue_ = true;
    request.headers.add(name, value);
}

void Stream::expect(std::chrono::milliseconds wait)
{
    due_ = Deadline::clock::now() + wait;
    connection_->watch(due_);
}

Deadline::clock::time_point Stream::look_at_due(Deadline::clock::time_point now)
{
    if (due_ > now) return due_;
    relax();
    if (auto* session = connection_->session()) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    return Deadline::clock::time_point::max();
}

// What the client lets this stream send now: the smaller of its window and the connection's.
std::uint64_t Stream::send_room() const
{
    auto* session = connection_->session();
    if (!session) return 0;
    auto room = std::min(nghttp2_session_get_stream_remote_window_size(session, id_),
                         nghttp2_session_get_remote_window_size(session));
    return room > 0 ? std::uint64_t(room) : 0;
}

void Stream::receive(const uint8_t* data, std::size_t size)
{
    if (abandoned_) return;
    inbox_.append(reinterpret_cast<const char*>(data), size);
    if (body_waiting_) expect(connection_->timeouts().body);
    wake();
}

void Stream::end_body()
{
    body_ended_ = true;
    wake();
}

void Stream::on_close(uint32_t http2_code)
{
    closed_ = true;
    if (!body_ended_ && !body_error_) body_error_ = stream_reset_error(http2_code);
    wake();
}

void Stream::on_connection_lost()
{
    closed_ = true;
    if (!body_ended_ && !body_error_) body_error_ = connection_lost_error();
    wake();
}

asio::awaitable<Result<std::string_view, std::error_code>> Stream::read()
{
    release_taken();
    if (std::exchange(expect_continue_, false) && !body_ended_ && inbox_.empty()) {
        if (auto* session = connection_->session()) {
            nghttp2_nv status = field(":status", "100");
            nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id_, nullptr, &status, 1, nullptr);
            connection_->flush();
        }
    }
    if (inbox_.empty() && !body_ended_ && !body_error_) {
        body_waiting_ = true;
        expect(connection_->timeouts().body);
        while (inbox_.empty() && !body_ended_ && !body_error_) co_await wait();
        body_waiting_ = false;
        relax();
    }
    if (body_error_) co_return body_error_;
    if (inbox_.empty()) co_return std::string_view();
    taken_.swap(inbox_);
    inbox_.clear();
    co_return std::string_view(taken_);
}

// The piece the handler held is done with: its bytes reopen the stream window.
void Stream::release_taken()
{
    if (taken_.empty()) return;
    if (auto* session = connection_->session()) {
        nghttp2_session_consume_stream(session, id_, taken_.size());
        connection_->flush();
    }
    taken_.clear();
}

// The handler has answered: the rest of the body is dropped, and the stream window stays shut on it
// until the stream is reset after the answer.
void Stream::abandon_body()
{
    abandoned_ = true;
    inbox_ = std::string();
    taken_ = std::string();
}

asio::awaitable<void> Stream::wait()
{
    waiting_ = true;
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
}

void Stream::wake()
{
    if (waiting_) signal_.cancel();
}

asio::awaitable<void> Stream::serve(std::shared_ptr<Stream> self)
{
    if (self->closed_) co_return;
    Response res;
    try {
        if (self->head_too_large_) {
            res.status = 431;
            res.headers.add("Content-Length", "0");
        } else {
            res = co_await self->connection_->handler()(self->request);
        }
    } catch (...) {
        res = handler_failure();
    }
    self->abandon_body();
    if (self->closed_) co_return;
    self->response_ = std::move(res);
    bool streams_source = self->submit(self->response_);
    if (!self->closed_) self->expect(self->connection_->timeouts().send);
    if (streams_source && self->send_room() > 0) self->ask_piece();
    self->connection_->flush();
    if (streams_source) co_await self->pump_source(*std::get<std::unique_ptr<BodySource>>(self->response_.body));
}

// Submits the head, and the body's data provider if it has one; true when a source must be pumped.
bool Stream::submit(Response& res)
{
    auto* session = connection_->session();
    if (!session) return false;
    BodyPlan plan = plan_body(res, request.method == "HEAD");
    std::vector<nghttp2_nv> nv;
    build_fields(res, plan, nv);

    auto* source = std::get_if<std::unique_ptr<BodySource>>(&res.body);
    bool is_source = plan.sends_body && source && *source;
    if (plan.sends_body && !source) text_ = text_of(res.body);
    bool has_provider = is_source || !text_.empty();
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = is_source ? read_source : read_text;
    int rv = nghttp2_submit_response(session, id_, nv.data(), nv.size(), has_provider ? &provider : nullptr);
    owned_fields_.clear();
    if (rv != 0) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
        return false;
    }
    return has_provider && is_source;
}

void Stream::build_fields(const Response& res, const BodyPlan& plan, std::vector<nghttp2_nv>& nv)
{
    // nghttp2 copies the fields on submission; until then the lowered names live here.
    owned_fields_.reserve(res.headers.size() + 2);
    owned_fields_.push_back(std::to_string(res.status));
    nv.reserve(res.headers.size() + 2);
    nv.push_back(field(":status", owned_fields_.back()));
    for (const auto& h : res.headers) {
        if (is_dropped(h.name)) continue;
        std::string_view name = h.name;
        if (has_upper(name)) name = owned_fields_.emplace_back(lower(name));
        nv.push_back(field(name, h.value));
    }
    if (plan.adds_length) nv.push_back(field("content-length", owned_fields_.emplace_back(std::to_string(*plan.length))));
}

ssize_t Stream::read_text(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*)
{
    auto& self = *static_cast<Stream*>(source->ptr);
    std::size_t size = std::min(length, self.text_.size());
    std::memcpy(buf, self.text_.data(), size);
    self.text_.remove_prefix(size);
    if (self.text_.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    self.expect(self.connection_->timeouts().send);
    return ssize_t(size);
}

// Serves the piece in hand; with none, asks the pump for the next and defers until it is there.
ssize_t Stream::read_source(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*)
{
    auto& self = *static_cast<Stream*>(source->ptr);
    if (self.source_failed_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!self.piece_.empty()) {
        std::size_t size = std::min(length, self.piece_.size());
        std::memcpy(buf, self.piece_.data(), size);
        self.piece_.remove_prefix(size);
        self.expect(self.connection_->timeouts().send);
        if (self.piece_.empty()) self.ask_piece();
        return ssize_t(size);
    }
    if (self.source_ended_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    self.ask_piece();
    self.relax();  // the source's own work has no time-out
    return NGHTTP2_ERR_DEFERRED;
}

void Stream::ask_piece()
{
    if (pump_ != Pump::idle) return;
    pump_ = Pump::wanted;
    wake();
}

// Fetches one piece at a time, only when the last is framed, so a slow reader holds the source back.
// A source that fails or throws resets its stream at once, whatever the window: nothing waits on it.
asio::awaitable<void> Stream::pump_source(BodySource& source)
{
    while (!closed_) {
        if (pump_ != Pump::wanted) {
            co_await wait();
            continue;
        }
        pump_ = Pump::fetching;
        source.set_room(send_room());
        std::optional<Result<std::string_view, std::error_code>> piece;
        try {
            piece.emplace(co_await source.next());
        } catch (...) {
        }
        if (closed_) co_return;
        pump_ = Pump::idle;
        auto* session = connection_->session();
        if (!piece || !*piece) {
            source_failed_ = true;
            if (session) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
            connection_->flush();
            co_return;
        }
        if ((*piece)->empty()) source_ended_ = true;
        else piece_ = **piece;
        expect(connection_->timeouts().send);
        if (session) nghttp2_session_resume_data(session, id_);
        connection_->flush();
        if (source_ended_) co_return;
    }
}

}  // namespace kovo::http::h2
