#pragma once
// One HTTP/2 stream: the request as its handler sees it, with a body that arrives in DATA frames, and the
// response on its way out. The connection feeds it from nghttp2 callbacks; its own coroutine runs the handler.

#include "common/framing.hpp"
#include "common/message.hpp"
#include "http/deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovo::http::h2 {

class Connection;

// A response head on its way into nghttp2, which copies it: kept by the connection so that its room is reused.
struct FieldScratch {
    std::vector<nghttp2_nv> fields;
    std::string text;
};

// Why a request body ended early, as its reader reports it.
std::error_code connection_lost_error();
std::error_code stream_reset_error(uint32_t http2_code);

// Streams live in their connection's pool: one is taken when a request head begins and given back when
// nghttp2, the stream's coroutine and the writer's batch are all done with it.
class Stream : public BodyReader, public boost::intrusive::list_base_hook<> {
public:
    Stream(Connection& connection, int32_t id);

    bool open = true;      // known to the session: not yet closed by nghttp2 or by the connection's end
    bool serving = false;  // its coroutine is queued or running
    unsigned unsent_stretches = 0;  // of its file, in the writer's batch: the file must stay open

    Request request;
    int32_t id() const { return id_; }

    // Called by the connection while frames arrive. A head over the limits is answered 431, a ":path"
    // over its bound 414 (not kept), one whose "host" names another authority than ":authority" 400.
    void add_field(std::string_view name, std::string_view value);
    void receive(const uint8_t* data, std::size_t size);
    void end_body();
    void on_close(uint32_t http2_code);  // nghttp2 has closed the stream
    void on_connection_lost();
    // Resets the stream if it waited for its client past its time, or the client moved fewer than
    // slow_stream_bytes in either direction over the slow_stream time while it waited; else says when
    // to look again.
    Deadline::clock::time_point look_at_due(Deadline::clock::time_point now);
    // The client's window may have grown: an answer waiting for room goes on.
    void window_opened();
    // The connection has room for pieces again: an answer waiting for it goes on.
    void budget_freed();
    std::uint64_t held() const { return held_; }

    asio::awaitable<Result<std::string_view, std::error_code>> read() override;
    bool known_empty() const override { return body_ended_ && inbox_.empty() && !body_error_; }

    // Runs the handler and sends its answer.
    asio::awaitable<void> serve();

    // Writes a DATA frame the read callback sized (NGHTTP2_DATA_FLAG_NO_COPY) into the connection's output:
    // the piece's bytes, a file's read there, or a mapped file's handed to the writer.
    static int send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, std::size_t length,
                         nghttp2_data_source* source, void*);

private:
    enum class Pump { idle, wanted, fetching };

    void give_back(std::size_t size);
    void want_budget();
    asio::awaitable<void> wait_for_budget();
    void release_taken();
    asio::awaitable<void> drain_body();
    void abandon_body();
    bool submit(Response& res, const BodyPlan& plan, bool is_source);
    void build_fields(const Response& res, const BodyPlan& plan, FieldScratch& scratch);
    asio::awaitable<bool> fetch(BodySource& source);
    asio::awaitable<bool> load_span();
    void fail_source();
    std::uint64_t in_hand() const { return span_ ? span_ready_ : piece_.size(); }
    asio::awaitable<void> pump_source(BodySource& source);
    asio::awaitable<void> wait();
    void wake();
    void ask_piece();
    std::uint64_t send_room() const;
    std::uint64_t next_piece() const;
    void expect(std::chrono::milliseconds wait);
    void relax();
    Deadline::clock::time_point pace_judged_at() const;

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*);

    Connection& connection_;
    int32_t id_;
    asio::steady_timer signal_;
    bool waiting_ = false;
    bool closed_ = false;
    Deadline::clock::time_point due_ = Deadline::clock::time_point::max();  // waiting for the client until then
    // The client's pace: body bytes in and out, their count when last judged, and the time waited for
    // the client since then (before the wait going on since wait_began_).
    std::uint64_t moved_ = 0, moved_then_ = 0;
    Deadline::clock::duration waited_{};
    Deadline::clock::time_point wait_began_{};

    // Request body: `inbox_` is received but not yet read, `taken_` is the piece the handler holds.
    std::size_t header_bytes_ = 0;
    std::size_t header_fields_ = 0;
    int refusal_ = 0;  // the status answering a head that reaches no handler: too large, or malformed
    std::string inbox_;
    std::string taken_;
    bool body_ended_ = false;
    bool abandoned_ = false;
    bool draining_ = false;  // dropping the rest of the body before the answer
    bool expect_continue_ = false;
    std::error_code body_error_;

    // Response: the body lives as long as the stream.
    Response response_;
    std::string_view piece_;  // the body's bytes in hand, not yet framed: a text body whole, else the source's
    std::optional<std::uint64_t> unfetched_;  // of the length the head announced
    // A file body goes from the page cache to the socket: the stretch not yet framed, how much of its start
    // is loaded and may be framed now, and (a large one, once the client's window is as large) the whole
    // stretch mapped: mapped pages count as the process's memory, so a slow client is read a frame at a time.
    std::optional<FileSpan> span_;
    std::uint64_t span_ready_ = 0;
    bool mappable_ = false;
    std::unique_ptr<MappedPages> mapped_;
    bool body_waiting_ = false;
    bool window_wanted_ = false;  // the answer waits for the client's window to take a piece
    bool budget_wanted_ = false;  // ... or for room among the connection's pieces
    std::uint64_t held_ = 0;      // of piece_, a source's, counted against the connection
    Pump pump_ = Pump::idle;
    bool source_ended_ = false;
    bool source_failed_ = false;
};

using StreamList = boost::intrusive::list<Stream, boost::intrusive::constant_time_size<false>>;

}  // namespace kovo::http::h2
