// One HTTP/2 stream: request fields and body in, the handler's answer out through a data provider.

#include "http/http2_stream.hpp"

#include "common/blocking.hpp"
#include "http/date_field.hpp"
#include "http/http2_connection.hpp"
#include "http/server.hpp"
#include "common/framing.hpp"
#include "common/path_bounds.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kovo::http::h2 {
namespace {

// Pieces of a file stretch sent from the page cache: this small while the client gives little room,
// growing with its window up to the large size. (A source sizes its own pieces by the room it is told.)
constexpr std::uint64_t small_piece = 16 * 1024;
constexpr std::uint64_t span_piece = 1 << 20;
// An unread rest of a request body up to this size is read and dropped before the answer.
constexpr std::size_t drain_limit = 64 * 1024;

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
    if (refusal_ == 431) return;
    if (++header_fields_ > max_header_fields || header_bytes_ > max_header_bytes) {
        refusal_ = 431;
        request.headers = Headers();
        return;
    }
    if (name.starts_with(':')) {
        if (name == ":method") request.method = value;
        else if (name == ":path" && value.size() > max_target_bytes) refusal_ = refusal_ ? refusal_ : 414;
        else if (name == ":path") request.target = value;
        else if (name == ":authority") request.headers.set("host", value);
        return;
    }
    // RFC 9113 §8.3.1: a "host" beside ":authority" (which comes first) must name the same.
    if (name == "host") {
        if (auto authority = request.headers.find("host")) {
            if (!iequals(*authority, value) && !refusal_) refusal_ = 400;
            return;
        }
    }
    // RFC 9113 §8.2.3: split cookie fields are joined again for an HTTP/1-style reader.
    if (name == "cookie") {
        request.headers.join("cookie", "; ", value);
        return;
    }
    if (name == "expect" && iequals(value, "100-continue")) expect_continue_ = true;
    request.headers.add(name, value);
}

// Waiting for the client from now on, for at most `wait` without progress.
void Stream::expect(std::chrono::milliseconds wait)
{
    auto now = Deadline::clock::now();
    if (due_ == Deadline::clock::time_point::max()) wait_began_ = now;
    due_ = now + wait;
    connection_.watch(std::min(due_, pace_judged_at()));
}

// The server's own work between waits (the handler, a source) does not count against the client's pace.
void Stream::relax()
{
    if (due_ != Deadline::clock::time_point::max()) waited_ += Deadline::clock::now() - wait_began_;
    due_ = Deadline::clock::time_point::max();
}

// When the time waited since the pace was last judged reaches slow_stream, if the wait goes on.
Deadline::clock::time_point Stream::pace_judged_at() const
{
    return wait_began_ + (connection_.timeouts().slow_stream - waited_);
}

Deadline::clock::time_point Stream::look_at_due(Deadline::clock::time_point now)
{
    if (due_ == Deadline::clock::time_point::max()) return due_;
    bool slow = false;
    if (pace_judged_at() <= now) {
        slow = moved_ - moved_then_ < slow_stream_bytes;
        moved_then_ = moved_;
        waited_ = {};
        wait_began_ = now;
    }
    if (due_ > now && !slow) return std::min(due_, pace_judged_at());
    relax();
    if (std::exchange(draining_, false)) {  // the answer goes out without the rest of the body
        wake();
        return Deadline::clock::time_point::max();
    }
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
    moved_ += size;
    if (abandoned_) {
        give_back(size);
        return;
    }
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

// Received bytes held here count against the stream's window and the connection's until given back, so
// a connection's streams together hold no more than its window.
void Stream::give_back(std::size_t size)
{
    if (size == 0) return;
    if (auto* session = connection_.session()) {
        nghttp2_session_consume(session, id_, size);
        connection_.flush();
    }
}

// The piece the handler held is done with: its bytes reopen the windows.
void Stream::release_taken()
{
    give_back(taken_.size());
    taken_.clear();
}

// The handler has answered: the rest of the body is dropped as it comes, and the stream is reset after
// the answer if it has not ended.
void Stream::abandon_body()
{
    abandoned_ = true;
    give_back(inbox_.size() + taken_.size());
    inbox_ = std::string();
    taken_ = std::string();
}

// As on HTTP/1: a small rest of a body the handler left is read and dropped before the answer, so the
// stream ends without a reset a client may take for a failure. A client that stalls meanwhile gets the
// answer all the same; one waiting for "100 Continue" is not asked for its body now.
asio::awaitable<void> Stream::drain_body()
{
    if (refusal_ || expect_continue_ || known_empty()) co_return;
    auto length = request.headers.find("content-length");
    if (auto announced = length ? parse_decimal(*length) : std::nullopt; announced && *announced > drain_limit) co_return;
    release_taken();
    draining_ = true;
    for (std::size_t drained = 0; draining_ && drained <= drain_limit;) {
        if (!inbox_.empty()) {
            drained += inbox_.size();
            give_back(inbox_.size());
            inbox_.clear();
            continue;
        }
        if (body_ended_ || body_error_) break;
        expect(connection_.timeouts().body);
        co_await wait();
    }
    draining_ = false;
    relax();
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
    if (closed_) {
        abandon_body();
        co_return;
    }
    // An answer may be built whole in memory (held until framed, as a piece is): while the connection's
    // answers hold their budget, no further handler starts on it.
    if (!refusal_ && !connection_.piece_fits(small_piece)) {
        co_await wait_for_budget();
        if (closed_) {
            abandon_body();
            co_return;
        }
    }
    Response res;
    try {
        if (refusal_) {
            res.status = refusal_;
            res.headers.add("Content-Length", "0");
        } else {
            res = co_await connection_.handler()(request);
        }
    } catch (...) {
        res = handler_failure();
    }
    if (!known_empty()) co_await drain_body();  // a coroutine frame only when there is a body left
    abandon_body();
    if (closed_) co_return;
    response_ = std::move(res);
    BodyPlan plan = plan_body(response_, request.method == "HEAD");
    auto* source = std::get_if<std::unique_ptr<BodySource>>(&response_.body);
    bool is_source = plan.sends_body && source && *source && plan.length != 0;
    // The first piece comes before the head when the client's window takes it: a body that fits in it
    // leaves in one go, ended by its length. Else read_body asks for it once the window opens.
    if (is_source) {
        unfetched_ = plan.length;
        // A file body goes from the page cache to the socket: a large one mapped (while the client's window is
        // as large), for one copy and few calls per batch; else read straight into the output, one pread() per frame.
        if (plan.file) {
            span_ = plan.file->span;
            mappable_ = plan.file->large;
        }
        if (send_room() >= next_piece()) {
            if (!span_ && !connection_.piece_fits(small_piece)) co_await wait_for_budget();
            if (closed_ || !co_await fetch(**source)) co_return;
        }
    }
    if (!submit(response_, plan, is_source)) co_return;
    if (!closed_) expect(connection_.timeouts().send);
    connection_.flush();
    // nghttp2 has copied the head: a live answer, which may last for hours, holds no fields any more.
    if (is_source && (*source)->is_live()) {
        request.headers = Headers();
        response_.headers = Headers();
    }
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
        if (std::holds_alternative<std::string>(res.body)) {  // its own bytes, not a view of lasting ones
            held_ = piece_.size();
            connection_.hold(held_);
        }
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
    // No piece is fetched for a window below it: the client would leave it in memory here.
    if (length < self.next_piece()) {
        self.window_wanted_ = true;
        self.expect(self.connection_.timeouts().send);
        return NGHTTP2_ERR_DEFERRED;
    }
    if (!self.span_ && !self.connection_.piece_fits(small_piece)) {
        self.want_budget();
        return NGHTTP2_ERR_DEFERRED;
    }
    self.ask_piece();
    self.relax();  // the source's own work has no time-out
    return NGHTTP2_ERR_DEFERRED;
}

// The window a next piece needs: a piece, or what is left when less. Of a body of unknown length the
// next piece may be its end, so any window will do; the source is told the room and sizes its piece by it.
std::uint64_t Stream::next_piece() const
{
    if (!span_ && !unfetched_) return 0;
    std::uint64_t left = span_ ? span_->length - span_ready_ : *unfetched_;
    return std::min(left, small_piece);
}

// The connection's other streams hold their pieces' room: this one waits for some of it, as long as it
// may wait for its client.
void Stream::want_budget()
{
    budget_wanted_ = true;
    connection_.want_budget();
    expect(connection_.timeouts().send);
}

// Before the first piece, which goes before the head.
asio::awaitable<void> Stream::wait_for_budget()
{
    while (!closed_ && !connection_.piece_fits(small_piece)) {
        want_budget();
        co_await wait();
    }
    relax();
}

void Stream::budget_freed()
{
    if (!std::exchange(budget_wanted_, false)) return;
    wake();
    if (auto* session = connection_.session()) nghttp2_session_resume_data(session, id_);
}

void Stream::window_opened()
{
    if (!std::exchange(window_wanted_, false)) return;
    if (auto* session = connection_.session()) nghttp2_session_resume_data(session, id_);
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
        } else if (!self.span_->pages->read(self.span_->offset, length, out)) {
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
        std::uint64_t framed = std::min<std::uint64_t>(length, self.held_);
        self.held_ -= framed;
        self.connection_.unhold(framed);
    }
    if (frame->data.padlen > 1) out.append(frame->data.padlen - 1, '\0');
    self.moved_ += length;
    // The next piece is asked for now only if the window left after this frame takes it (nghttp2 counts
    // the frame against the window once it is sent); else read_body asks when there is room.
    std::uint64_t room = self.send_room();
    room = room > length ? room - length : 0;
    bool fits = self.span_ || self.connection_.piece_fits(small_piece);
    if (self.in_hand() == 0 && !self.source_ended_ && room >= self.next_piece() && fits) self.ask_piece();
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
    // Room taken while the piece is on its way (given back as the stream goes); not for a live source,
    // whose next piece may be hours away: its waits would hold the budget every other stream needs.
    held_ = source.is_live() ? 0 : small_piece;
    connection_.hold(held_);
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
    connection_.unhold(held_);
    held_ = piece_.size();
    connection_.hold(held_);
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
    std::uint64_t room = send_room();
    // Mapped pages count as the process's own memory while mapped: only a client that takes much at a
    // time gets the mapping, a slow one is read a frame at a time.
    if (!mapped_ && mappable_ && room >= large_file_send) mapped_ = span_->pages->map(span_->offset, span_->length);
    std::uint64_t start = span_->offset + span_ready_;
    std::uint64_t size = std::min(span_->length - span_ready_, std::clamp(room, small_piece, span_piece));
    const FilePages* pages = span_->pages;
    bool loaded = !mapped_ || pages->holds(start, size);
    if (loaded && !pages->cached(start, size))
        loaded = co_await run_blocking([pages, start, size] { return pages->load(start, size); });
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
