// One HTTP/2 stream: request fields and body in, the handler's answer out through a data provider.

#include "http/http2_stream.hpp"

#include "common/blocking.hpp"
#include "http/date_field.hpp"
#include "http/http2_connection.hpp"
#include "http/file_pages.hpp"
#include "http/server.hpp"
#include "common/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kovo::http::h2 {
namespace {

// Pieces of a file stretch sent from the page cache: this small while the client gives little room,
// growing with its window up to the large size. (A source sizes its own pieces by the room it is told.)
constexpr std::uint64_t small_piece = 16 * 1024;
constexpr std::uint64_t span_piece = 1 << 20;
// File bodies go from the page cache to the socket: from this size on mapped, for one copy and few calls
// per batch; smaller ones read straight into the output, one pread() per frame.
constexpr std::uint64_t map_threshold = 256 * 1024;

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

Stream::Stream(Connection& connection, int32_t id)
    : connection_(connection), id_(id), signal_(connection_.executor())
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
    connection_.watch(due_);
}

Deadline::clock::time_point Stream::look_at_due(Deadline::clock::time_point now)
{
    if (due_ > now) return due_;
    relax();
    if (auto* session = connection_.session()) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    return Deadline::clock::time_point::max();
}

// What the client lets this stream send now: the smaller of its window and the connection's.
std::uint64_t Stream::send_room() const
{
    auto* session = connection_.session();
    if (!session) return 0;
    auto room = std::min(nghttp2_session_get_stream_remote_window_size(session, id_),
                         nghttp2_session_get_remote_window_size(session));
    return room > 0 ? std::uint64_t(room) : 0;
}

void Stream::receive(const uint8_t* data, std::size_t size)
{
    if (abandoned_) return;
    inbox_.append(reinterpret_cast<const char*>(data), size);
    if (body_waiting_) expect(connection_.timeouts().body);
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
        if (auto* session = connection_.session()) {
            nghttp2_nv status = field(":status", "100");
            nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id_, nullptr, &status, 1, nullptr);
            connection_.flush();
        }
    }
    if (inbox_.empty() && !body_ended_ && !body_error_) {
        body_waiting_ = true;
        expect(connection_.timeouts().body);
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
    if (auto* session = connection_.session()) {
        nghttp2_session_consume_stream(session, id_, taken_.size());
        connection_.flush();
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

asio::awaitable<void> Stream::serve()
{
    if (closed_) co_return;
    Response res;
    try {
        if (head_too_large_) {
            res.status = 431;
            res.headers.add("Content-Length", "0");
        } else {
            res = co_await connection_.handler()(request);
        }
    } catch (...) {
        res = handler_failure();
    }
    abandon_body();
    if (closed_) co_return;
    response_ = std::move(res);
    BodyPlan plan = plan_body(response_, request.method == "HEAD");
    auto* source = std::get_if<std::unique_ptr<BodySource>>(&response_.body);
    bool is_source = plan.sends_body && source && *source && plan.length != 0;
    // The first piece comes before the head: a body that fits in it leaves in one go, ended by its length.
    if (is_source) {
        unfetched_ = plan.length;
        auto span = (*source)->file_span();
        if (span && plan.length == span->length) {
            span_ = span;
            if (span->length >= map_threshold && !mapped_.emplace(*span)) mapped_.reset();
        }
        if (!co_await fetch(**source)) co_return;
    }
    if (!submit(response_, plan, is_source)) co_return;
    if (!closed_) expect(connection_.timeouts().send);
    connection_.flush();
    if (is_source && !source_ended_) co_await pump_source(**source);
}

// Submits the head, and the body's data provider if it has one; false when the stream was reset.
bool Stream::submit(Response& res, const BodyPlan& plan, bool is_source)
{
    auto* session = connection_.session();
    if (!session) return false;
    FieldScratch& scratch = connection_.field_scratch();
    build_fields(res, plan, scratch);

    if (plan.sends_body && !is_source) {
        piece_ = text_of(res.body);  // a text body is one piece in hand
        source_ended_ = true;
    }
    bool has_provider = is_source || !piece_.empty();
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = read_body;
    int rv = nghttp2_submit_response(session, id_, scratch.fields.data(), scratch.fields.size(),
                                     has_provider ? &provider : nullptr);
    if (rv != 0) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
        return false;
    }
    return true;
}

// nghttp2 copies the fields on submission; until then the status, the length and the lowered names live
// in the connection's scratch text, reserved first so that the views into it stay valid.
void Stream::build_fields(const Response& res, const BodyPlan& plan, FieldScratch& scratch)
{
    std::size_t needed = 3 + 20;
    for (const auto& h : res.headers)
        if (has_upper(h.name)) needed += std::string_view(h.name).size();
    scratch.text.clear();
    scratch.text.reserve(needed);
    auto keep = [&](std::string_view text) {
        std::size_t at = scratch.text.size();
        scratch.text.append(text);
        return std::string_view(scratch.text).substr(at);
    };
    scratch.fields.clear();
    scratch.fields.push_back(field(":status", keep(std::to_string(res.status))));
    scratch.fields.push_back(field("date", current_date()));
    for (const auto& h : res.headers) {
        std::string_view name = h.name;
        if (is_dropped(name)) continue;
        if (has_upper(name)) {
            std::size_t at = scratch.text.size();
            name = keep(name);
            for (std::size_t i = at; i < scratch.text.size(); ++i) {
                char& c = scratch.text[i];
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            }
        }
        scratch.fields.push_back(field(name, h.value));
    }
    if (plan.adds_length) scratch.fields.push_back(field("content-length", keep(std::to_string(*plan.length))));
}

// Frames the piece in hand, ending the stream with its last byte when no more is due; with none, asks the
// pump for the next and defers until it is there. The bytes are copied only by send_data.
ssize_t Stream::read_body(nghttp2_session*, int32_t, uint8_t*, std::size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*)
{
    auto& self = *static_cast<Stream*>(source->ptr);
    if (self.source_failed_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (std::uint64_t ready = self.in_hand(); ready > 0) {
        std::size_t size = std::size_t(std::min<std::uint64_t>(length, ready));
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (size == ready && self.source_ended_) *flags |= NGHTTP2_DATA_FLAG_EOF;
        self.expect(self.connection_.timeouts().send);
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

int Stream::send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* source, void*)
{
    auto& self = *static_cast<Stream*>(source->ptr);
    std::string& out = self.connection_.output();
    std::size_t before = out.size();
    out.append(reinterpret_cast<const char*>(framehd), 9);
    // No padding is chosen, but a frame that has it still goes out whole.
    if (frame->data.padlen > 0) out.push_back(char(frame->data.padlen - 1));
    if (self.span_) {
        if (self.mapped_) {
            self.connection_.send_stretch(self, self.mapped_->bytes(self.span_->offset, length));
        } else if (!read_exactly(self.span_->fd, self.span_->offset, length, out)) {
            out.resize(before);  // nothing of the frame is out yet: nghttp2 resets the stream instead
            self.source_failed_ = true;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        self.span_->offset += length;
        self.span_->length -= length;
        self.span_ready_ -= length;
    } else {
        out.append(self.piece_.data(), length);
        self.piece_.remove_prefix(length);
    }
    if (frame->data.padlen > 1) out.append(frame->data.padlen - 1, '\0');
    if (self.in_hand() == 0 && !self.source_ended_) self.ask_piece();
    return 0;
}

void Stream::ask_piece()
{
    if (pump_ != Pump::idle) return;
    pump_ = Pump::wanted;
    wake();
}

// One piece from the source into piece_, at most what the head's length still has room for; false when
// the source failed or threw, which resets the stream at once, whatever the window: nothing waits on it.
asio::awaitable<bool> Stream::fetch(BodySource& source)
{
    if (span_) co_return co_await load_span();
    pump_ = Pump::fetching;
    source.set_room(send_room());
    std::optional<Result<std::string_view, std::error_code>> piece;
    try {
        piece.emplace(co_await source.next());
    } catch (...) {
    }
    pump_ = Pump::idle;
    if (closed_) co_return false;
    if (!piece || !*piece) {
        fail_source();
        co_return false;
    }
    piece_ = **piece;
    if (piece_.empty()) source_ended_ = true;
    if (unfetched_) {
        if (piece_.size() >= *unfetched_) {
            piece_ = piece_.substr(0, *unfetched_);
            source_ended_ = true;
        }
        *unfetched_ -= piece_.size();
    }
    co_return true;
}

void Stream::fail_source()
{
    source_failed_ = true;
    if (auto* session = connection_.session()) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
    connection_.flush();
}

// The next piece of the file stretch into the page cache, on the blocking pool unless it is there already,
// so that framing it reads no disk on this thread. A file that fails to read or ends early resets the
// stream before those bytes are framed (a mapped one that shrinks after this check ends the connection,
// see Connection::send_output; one read per frame finds out as it reads).
asio::awaitable<bool> Stream::load_span()
{
    pump_ = Pump::fetching;
    std::uint64_t start = span_->offset + span_ready_;
    std::uint64_t size = std::min(span_->length - span_ready_, std::clamp(send_room(), small_piece, span_piece));
    bool loaded = !mapped_ || file_holds(span_->fd, start, size);
    if (loaded && !pages_cached(span_->fd, start, size))
        loaded = co_await run_blocking([fd = span_->fd, start, size] { return load_pages(fd, start, size); });
    pump_ = Pump::idle;
    if (closed_) co_return false;
    if (!loaded) {
        fail_source();
        co_return false;
    }
    span_ready_ += size;
    if (span_ready_ == span_->length) source_ended_ = true;
    co_return true;
}

// Fetches one piece at a time, only when the last is framed, so a slow reader holds the source back.
asio::awaitable<void> Stream::pump_source(BodySource& source)
{
    while (!closed_ && !source_ended_) {
        if (pump_ != Pump::wanted) {
            co_await wait();
            continue;
        }
        if (!co_await fetch(source)) co_return;
        expect(connection_.timeouts().send);
        if (auto* session = connection_.session()) nghttp2_session_resume_data(session, id_);
        connection_.flush();
    }
}

}  // namespace kovo::http::h2
