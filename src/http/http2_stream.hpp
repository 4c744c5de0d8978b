#pragma once
// One HTTP/2 stream: the request as its handler sees it, with a body that arrives in DATA frames, and the
// response on its way out. The connection feeds it from nghttp2 callbacks; its own coroutine runs the handler.

#include "common/framing.hpp"
#include "common/message.hpp"
#include "http/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovo::http::h2 {

class Connection;

// Why a request body ended early, as its reader reports it.
std::error_code connection_lost_error();
std::error_code stream_reset_error(uint32_t http2_code);

class Stream : public BodyReader {
public:
    Stream(std::shared_ptr<Connection> connection, int32_t id);

    Request request;

    // Called by the connection while frames arrive. A head over the limits is answered 431.
    void add_field(std::string_view name, std::string_view value);
    void receive(const uint8_t* data, std::size_t size);
    void end_body();
    void on_close(uint32_t http2_code);  // nghttp2 has closed the stream
    void on_connection_lost();
    // Resets the stream if it waited for its client past its time; else says until when it waits.
    Deadline::clock::time_point look_at_due(Deadline::clock::time_point now);

    asio::awaitable<Result<std::string_view, std::error_code>> read() override;
    bool known_empty() const override { return body_ended_ && inbox_.empty() && !body_error_; }

    // Runs the handler and sends its answer; `self` keeps the stream alive past its close.
    static asio::awaitable<void> serve(std::shared_ptr<Stream> self);

private:
    enum class Pump { idle, wanted, fetching };

    void release_taken();
    void abandon_body();
    bool submit(Response& res);
    void build_fields(const Response& res, const BodyPlan& plan, std::vector<nghttp2_nv>& nv);
    asio::awaitable<void> pump_source(BodySource& source);
    asio::awaitable<void> wait();
    void wake();
    void ask_piece();
    std::uint64_t send_room() const;
    void expect(std::chrono::milliseconds wait);
    void relax() { due_ = Deadline::clock::time_point::max(); }

    static ssize_t read_text(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*);
    static ssize_t read_source(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*);

    std::shared_ptr<Connection> connection_;
    int32_t id_;
    asio::steady_timer signal_;
    bool waiting_ = false;
    bool closed_ = false;
    Deadline::clock::time_point due_ = Deadline::clock::time_point::max();  // waiting for the client until then

    // Request body: `inbox_` is received but not yet read, `taken_` is the piece the handler holds.
    std::size_t header_bytes_ = 0;
    std::size_t header_fields_ = 0;
    bool head_too_large_ = false;
    std::string inbox_;
    std::string taken_;
    bool body_ended_ = false;
    bool abandoned_ = false;
    bool expect_continue_ = false;
    std::error_code body_error_;

    // Response: the fields outlive submission only as long as nghttp2 needs them; the body as long as the stream.
    Response response_;
    std::vector<std::string> owned_fields_;
    std::string_view text_;
    std::string_view piece_;
    bool body_waiting_ = false;
    Pump pump_ = Pump::idle;
    bool source_ended_ = false;
    bool source_failed_ = false;
};

}  // namespace kovo::http::h2
