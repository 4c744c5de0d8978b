// HTTP/2 over cleartext by prior knowledge: the connection's reader and writer, and the nghttp2 callbacks
// that turn frames into streams.

#include "http/http2_connection.hpp"
#include "http/http2_stream.hpp"
#include "http/server.hpp"
#include "http/sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <climits>

namespace kovo::http {

namespace h2 {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Large enough that one upload does not wait on WINDOW_UPDATE round trips. Body bytes are given back to
// the windows only as the handler reads them, so the connection window bounds what all streams of a
// connection hold together.
constexpr int32_t stream_window = 1 << 20;
constexpr int32_t connection_window = 512 << 10;
constexpr uint32_t max_streams = 128;
// Ended streams' storage kept for the next ones; enough for a client's usual concurrency, little when idle.
constexpr std::size_t spare_streams = 16;
// One batch of output carries at most this much in memory, and this much from files; more waits for the next.
constexpr std::size_t batch_limit = 256 * 1024;
constexpr std::uint64_t stretch_batch_limit = 2 << 20;
constexpr std::size_t kept_output = 64 * 1024;

}  // namespace

struct Callbacks {
    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    static int begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& conn = of(user_data);
        conn.head_open_ = true;
        ++conn.heads_begun_;
        conn.idle_due_ = Deadline::clock::time_point::max();
        Stream& stream = conn.open_stream(frame->hd.stream_id);
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, &stream);
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t name_size,
                      const uint8_t* value, std::size_t value_size, uint8_t, void* user_data)
    {
        // Trailer fields have no place in Request; they are dropped.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* stream = of(user_data).stream_of(frame->hd.stream_id);
        if (!stream) return 0;
        stream->add_field({reinterpret_cast<const char*>(name), name_size},
                          {reinterpret_cast<const char*>(value), value_size});
        return 0;
    }

    static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        auto& conn = of(user_data);
        if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
            for (Stream& stream : conn.streams_)
                if (stream.open && (frame->hd.stream_id == 0 || frame->hd.stream_id == stream.id())) stream.window_opened();
            return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Stream* stream = conn.stream_of(frame->hd.stream_id);
        if (!stream) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            conn.head_open_ = false;
            stream->serving = true;
            conn.ready_.push_back(stream);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->end_body();
        return 0;
    }

    static int data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                          std::size_t size, void* user_data)
    {
        // A stream gives its bytes back to both windows as they are read or dropped.
        if (Stream* stream = of(user_data).stream_of(stream_id)) stream->receive(data, size);
        else nghttp2_session_consume_connection(session, size);
        return 0;
    }

    static int stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data)
    {
        auto& conn = of(user_data);
        Stream* stream = conn.stream_of(stream_id);
        if (!stream) return 0;
        stream->on_close(error_code);
        conn.closed(*stream);
        if (conn.open_streams_ == 0) conn.expect_idle();
        return 0;
    }

    // RFC 9113 §8.1: after a complete answer, a request body still arriving may be stopped with NO_ERROR.
    static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*)
    {
        bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (ends && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static nghttp2_session_callbacks* make()
    {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, frame_send);
        nghttp2_session_callbacks_set_send_data_callback(cbs, Stream::send_data);
        return cbs;
    }

    // Made once; nghttp2 copies them into each session.
    static const nghttp2_session_callbacks* shared()
    {
        static nghttp2_session_callbacks* const callbacks = make();
        return callbacks;
    }
};

Connection::Connection(asio::ip::tcp::socket socket, const Handler& handler, const Timeouts& timeouts)
    : socket_(std::move(socket)), handler_(handler), timeouts_(timeouts),
      deadline_(socket_.get_executor(), timeouts.resolution(),
                [](void* self) { static_cast<Connection*>(self)->on_deadline(); }, this),
      wake_(socket_.get_executor()),
      drained_(socket_.get_executor())
{
    wake_.expires_at(asio::steady_timer::time_point::max());
    drained_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) peer_ = peer;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);  // writev() must not wait for room in the socket's buffer
    socket_.non_blocking(true, ec);         // nor a read find nothing there
}

Connection::~Connection()
{
    nghttp2_session_del(session_);
    // Streams whose coroutines were destroyed unfinished, with the io_context, were never given back.
    streams_.clear_and_dispose([](Stream* stream) { delete stream; });
    for (void* storage : spare_) ::operator delete(storage);
}

Stream* Connection::stream_of(int32_t id)
{
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
}

// A stream per request head, in the storage an ended one left.
Stream& Connection::open_stream(int32_t id)
{
    void* storage = nullptr;
    if (spare_.empty()) {
        storage = ::operator new(sizeof(Stream));
    } else {
        storage = spare_.back();
        spare_.pop_back();
    }
    Stream* stream = new (storage) Stream(*this, id);
    stream->request.peer = peer_;
    streams_.push_back(*stream);
    ++open_streams_;
    return *stream;
}

// nghttp2 has closed the stream, or the connection has ended.
void Connection::closed(Stream& stream)
{
    stream.open = false;
    --open_streams_;
    recycle_if_done(stream);
}

void Connection::served(Stream& stream)
{
    stream.serving = false;
    recycle_if_done(stream);
}

void Connection::recycle_if_done(Stream& stream)
{
    if (stream.open || stream.serving || stream.unsent_stretches > 0) return;
    std::uint64_t held = stream.held();
    streams_.erase(streams_.iterator_to(stream));
    stream.~Stream();
    if (spare_.size() < spare_streams) spare_.push_back(&stream);
    else ::operator delete(&stream);
    unhold(held);
}

// Waiting streams look again before the next batch is collected (this may run inside an nghttp2
// callback, where their data must not be resumed).
void Connection::unhold(std::uint64_t bytes)
{
    held_pieces_ -= bytes;
    if (budget_waiters_ == 0 || bytes == 0) return;
    budget_freed_ = true;
    flush();
}

bool Connection::start()
{
    const nghttp2_session_callbacks* callbacks = Callbacks::shared();
    nghttp2_option* option = nullptr;
    if (!callbacks || nghttp2_option_new(&option) != 0) return false;
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new3(&session_, callbacks, this, option, memory_.mem());
    nghttp2_option_del(option);
    if (rv != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(max_header_bytes)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) == 0;
}

asio::awaitable<void> Connection::run(std::string preread)
{
    if (!start()) co_return;
    expect_idle();
    spawn(write_loop());
    if (receive(reinterpret_cast<const uint8_t*>(preread.data()), preread.size()))
        co_await read_loop();
    close();
    // The handler must outlive every stream's coroutine, and the caller owns it.
    while (running_ > 0) co_await drained_.async_wait(use_tuple);
}

void Connection::spawn(asio::awaitable<void> task, Stream* stream)
{
    ++running_;
    asio::co_spawn(executor(), std::move(task), [self = shared_from_this(), stream](std::exception_ptr) {
        if (stream) self->served(*stream);
        --self->running_;
        self->drained_.cancel();
    });
}

// Handlers start only after nghttp2 has returned, so none runs inside a callback.
bool Connection::receive(const uint8_t* data, std::size_t size)
{
    ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
        // Input nghttp2 refuses outright (a flood, an endless header block) still gets a GOAWAY;
        // the writer closes once it is out.
        bool flood = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
        if (nghttp2_session_terminate_session(session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR))
            return false;
    }
    // A header block left open by this input starts the head's time; one that came whole touches no timer.
    if (!head_open_) {
        head_due_ = Deadline::clock::time_point::max();
    } else if (heads_begun_ != head_timed_) {
        head_timed_ = heads_begun_;
        late_once_ = false;
        watch(head_due_ = Deadline::clock::now() + timeouts_.head);
    }
    start_ready_streams();
    flush();
    return true;
}

void Connection::start_ready_streams()
{
    for (Stream* stream : ready_) spawn(stream->serve(), stream);
    ready_.clear();
}

// The bytes of one read. receive() takes what it needs of them before it returns (a body is copied to its
// stream), so one buffer serves every connection of a thread, and a connection waiting for input holds none.
std::span<uint8_t> input_scratch()
{
    // On the heap, made on first use, as thread-local storage itself costs memory on every thread.
    using Bytes = std::array<uint8_t, 64 * 1024>;
    thread_local std::unique_ptr<Bytes> bytes;
    if (!bytes) bytes = std::make_unique_for_overwrite<Bytes>();
    return *bytes;
}

// Waits for input to be there, then reads it; a read that fills the buffer is followed by another at once.
asio::awaitable<void> Connection::read_loop()
{
    while (!closed_) {
        auto [wait_error] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
        if (wait_error || closed_) break;
        std::span<uint8_t> input = input_scratch();
        boost::system::error_code ec;
        std::size_t size = input.size();
        while (size == input.size() && !closed_) {
            size = socket_.read_some(asio::buffer(input.data(), input.size()), ec);
            if (ec == asio::error::would_block) break;
            if (ec || !receive(input.data(), size)) {
                close();
                co_return;
            }
        }
    }
    close();
}

asio::awaitable<void> Connection::write_loop()
{
    while (!closed_) {
        if (!collect_output()) break;
        if (output_.empty()) {
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
            // Room for batches far larger than the last one is given back: a connection that now sends
            // little, or waits for its client, holds none of an earlier large batch.
            if (output_.capacity() > std::max(kept_output, 4 * last_batch_)) output_ = std::string();
            writer_waiting_ = true;
            co_await wake_.async_wait(use_tuple);
            writer_waiting_ = false;
            continue;
        }
        last_batch_ = output_.size();
        progress();
        bool sent = co_await send_output();
        write_due_ = Deadline::clock::time_point::max();
        release_stretches();
        if (!sent) break;
    }
    release_stretches();
    close();
}

void Connection::progress()
{
    write_due_ = Deadline::clock::now() + timeouts_.send;
    watch(write_due_);
}

// The batch with one writev() while the socket takes it, waiting on the reactor only when its buffer is
// full: the output bytes and, between them, the mapped file bytes of DATA frames. A file that shrank
// meanwhile leaves a frame that cannot be completed: the connection ends.
asio::awaitable<bool> Connection::send_output()
{
    gather_.clear();
    auto add = [this](std::string_view bytes) {
        if (!bytes.empty()) gather_.push_back({const_cast<char*>(bytes.data()), bytes.size()});
    };
    std::string_view text = output_;
    std::size_t at = 0;
    for (const Stretch& stretch : stretches_) {
        add(text.substr(at, stretch.after - at));
        add(stretch.bytes);
        at = stretch.after;
    }
    add(text.substr(at));
    std::size_t next = 0;
    while (next < gather_.size()) {
        int count = int(std::min<std::size_t>(gather_.size() - next, IOV_MAX));
        ssize_t n = ::writev(socket_.native_handle(), &gather_[next], count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) co_return false;
        if (n < 0) {
            auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
            if (ec || closed_) co_return false;
            progress();
            continue;
        }
        for (auto left = std::size_t(n); left > 0;) {
            iovec& part = gather_[next];
            std::size_t taken = std::min(left, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            left -= taken;
            if (part.iov_len == 0) ++next;
        }
    }
    co_return true;
}

void Connection::send_stretch(Stream& stream, std::string_view bytes)
{
    stretches_.push_back({output_.size(), &stream, bytes});
    ++stream.unsent_stretches;
    stretch_bytes_ += bytes.size();
}

// The batch is out (or the connection failed): its streams may let go of their files.
void Connection::release_stretches()
{
    for (const Stretch& stretch : stretches_) {
        --stretch.stream->unsent_stretches;
        recycle_if_done(*stretch.stream);
    }
    stretches_.clear();
    stretch_bytes_ = 0;
}

// Drains the session into one buffer, so many small frames leave in one write.
bool Connection::collect_output()
{
    output_.clear();
    // Those the room does not take wait anew.
    if (std::exchange(budget_freed_, false)) {
        budget_waiters_ = 0;
        for (Stream& stream : streams_) stream.budget_freed();
    }
    while (output_.size() < batch_limit && stretch_bytes_ < stretch_batch_limit) {
        const uint8_t* data = nullptr;
        ssize_t size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) return false;
        if (size == 0) break;
        output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    return true;
}

void Connection::watch(Deadline::clock::time_point due)
{
    if (due < deadline_.due()) deadline_.set(due);
}

void Connection::expect_idle()
{
    idle_due_ = Deadline::clock::now() + timeouts_.idle;
    late_once_ = false;
    watch(idle_due_);
}

// A client that does not read its answers, leaves a header block open, keeps the connection without a
// stream, or lets a stream's body or answer stall: each ends when its time has passed. The times move on
// with progress; this looks at them all when the earliest known one comes.
void Connection::on_deadline()
{
    if (closed_) return;
    auto now = Deadline::clock::now();
    if (write_due_ <= now) {
        close();
        return;
    }
    bool idle = open_streams_ == 0 && idle_due_ <= now;
    boost::system::error_code ec;
    // Frames waiting unread came in time: this server fell behind (a busy machine), not the client.
    // Excused once per head or idle spell, so a trickle still meets a bound.
    if ((head_due_ <= now || idle) && !late_once_ && socket_.available(ec) > 0) {
        late_once_ = true;
        if (head_due_ <= now) head_due_ = now + timeouts_.head;
        if (idle) idle_due_ = now + timeouts_.head;
        idle = false;
    }
    if (head_due_ <= now || idle) {
        nghttp2_session_terminate_session(session_, idle ? NGHTTP2_NO_ERROR : NGHTTP2_ENHANCE_YOUR_CALM);
        head_due_ = idle_due_ = Deadline::clock::time_point::max();
    }
    auto next = std::min({write_due_, head_due_, open_streams_ == 0 ? idle_due_ : Deadline::clock::time_point::max()});
    for (Stream& stream : streams_)
        if (stream.open) next = std::min(next, stream.look_at_due(now));
    deadline_.set(next);
    flush();
}

void Connection::flush()
{
    if (writer_waiting_) wake_.cancel();
}

void Connection::close()
{
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    wake_.cancel();
    // Queued streams stay serving: their coroutines are spawned already and see the end.
    for (auto at = streams_.begin(); at != streams_.end();) {
        Stream& stream = *at++;  // closing may give the stream back, and take it off the list
        if (!stream.open) continue;
        stream.on_connection_lost();
        closed(stream);
    }
    for (Stream* stream : ready_) served(*stream);  // never started
    ready_.clear();
}

}  // namespace h2

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string preread, const Handler& handler,
                                  const Timeouts& timeouts)
{
    auto connection = std::make_shared<h2::Connection>(std::move(socket), handler, timeouts);
    co_await connection->run(std::move(preread));
}

}  // namespace kovo::http
