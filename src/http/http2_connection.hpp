#pragma once
// One HTTP/2 connection: the nghttp2 server session, the socket it is fed from, and its open streams.
// nghttp2 only turns bytes into frames and back; the reader and writer coroutines here own the socket.

#include "common/message.hpp"
#include "http/deadline.hpp"
#include "http/http2_memory.hpp"
#include "http/http2_stream.hpp"
#include "http/limits.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovo::http::h2 {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::ip::tcp::socket socket, const Handler& handler, const Timeouts& timeouts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves until the connection has ended and every stream coroutine has finished.
    asio::awaitable<void> run(std::string preread);

    // Null once the connection has ended: streams then leave the session alone.
    nghttp2_session* session() const { return closed_ ? nullptr : session_; }
    // Tells the writer that the session may have output.
    void flush();
    const Handler& handler() const { return handler_; }
    const Timeouts& timeouts() const { return timeouts_; }
    // A stream waits for its client until `due`: the connection looks at it no later than that.
    void watch(Deadline::clock::time_point due);
    asio::any_io_executor executor() { return socket_.get_executor(); }
    // Where the writer gathers the frames of one socket write; DATA frames are appended here directly.
    std::string& output() { return output_; }
    FieldScratch& field_scratch() { return field_scratch_; }
    // The stream's DATA frame continues with these bytes of its mapped file, sent after the output so far.
    void send_stretch(Stream& stream, std::string_view bytes);
    // The stream's coroutine has ended: its object goes back to the pool once nghttp2 is done with it too.
    void served(Stream& stream);
    // Pieces of answers from sources, fetched and not yet framed, of all streams together: a new one is
    // fetched only while they leave room for it (or none is held), so that slow readers on many streams
    // do not hold a piece each.
    bool piece_fits(std::uint64_t size) const { return held_pieces_ == 0 || held_pieces_ + size <= piece_budget; }
    void hold(std::uint64_t bytes) { held_pieces_ += bytes; }
    void unhold(std::uint64_t bytes);
    void want_budget() { ++budget_waiters_; }

private:
    bool start();
    bool receive(const uint8_t* data, std::size_t size);
    void start_ready_streams();
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    bool collect_output();
    asio::awaitable<bool> send_output();
    void progress();
    void release_stretches();
    void close();
    // A stream's coroutine gives the stream back to the pool as it ends.
    void spawn(asio::awaitable<void> task, Stream* stream = nullptr);
    void on_deadline();
    void expect_idle();

    Stream* stream_of(int32_t id);
    Stream& open_stream(int32_t id);
    void closed(Stream& stream);
    void recycle_if_done(Stream& stream);
    friend struct Callbacks;

    asio::ip::tcp::socket socket_;
    const Handler& handler_;
    const Timeouts& timeouts_;
    Deadline deadline_;
    Deadline::clock::time_point idle_due_ = Deadline::clock::time_point::max();   // while no stream is open
    bool head_open_ = false;  // a request header block has begun and not ended
    unsigned heads_begun_ = 0, head_timed_ = 0;  // header blocks begun; the one head_due_ is for
    Deadline::clock::time_point head_due_ = Deadline::clock::time_point::max();
    bool late_once_ = false;  // the server's own lateness excused once (on_deadline())
    Deadline::clock::time_point write_due_ = Deadline::clock::time_point::max();  // while a write waits
    SessionMemory memory_;  // outlives the session, which gives its blocks back when deleted
    nghttp2_session* session_ = nullptr;
    asio::steady_timer wake_;
    asio::steady_timer drained_;  // woken as each spawned coroutine finishes
    int running_ = 0;
    bool writer_waiting_ = false;
    bool closed_ = false;
    std::optional<asio::ip::tcp::endpoint> peer_;
    StreamList streams_;           // every stream not yet given back to the pool
    std::size_t open_streams_ = 0; // of those, the ones open in the session
    std::vector<Stream*> ready_;   // request heads complete, handler not yet started
    std::vector<void*> spare_;     // storage of ended streams, for the next ones
    std::string output_;
    std::size_t last_batch_ = 0;  // of output_, the latest written
    struct Stretch {
        std::size_t after;  // the output bytes that go before it
        Stream* stream;
        std::string_view bytes;
    };
    static constexpr std::uint64_t piece_budget = 512 * 1024;
    std::uint64_t held_pieces_ = 0;
    unsigned budget_waiters_ = 0;
    bool budget_freed_ = false;  // some room came free while streams waited for it
    std::vector<Stretch> stretches_;  // in the batch being collected or written
    std::uint64_t stretch_bytes_ = 0;
    std::vector<iovec> gather_;
    FieldScratch field_scratch_;
};

}  // namespace kovo::http::h2
