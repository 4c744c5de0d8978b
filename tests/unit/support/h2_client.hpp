/*
 * Drives one loopback TCP connection through an nghttp2 client session, with no thread of its own.
 * Submitting, releasing, resetting and opening windows only queue work in the session; bytes move
 * on the socket inside run_until, which sends what is pending and feeds what it reads back to
 * nghttp2. The static callbacks record results in replies_ by stream id, where wait conditions and
 * assertions can look. So a test submits, pumps, then reads the reply. An Upload must outlive the
 * pumping, because the session keeps only its address.
 */
#pragma once
// A blocking HTTP/2 client over nghttp2 for tests: submit requests, pump frames until a condition holds,
// reset streams at chosen moments.

#include "common/message.hpp"
#include "support/field.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovo::testing {

// What has arrived on one stream so far. A status of 0 means no final answer yet, and before
// `closed` is true the body may be partial.
struct H2Reply {
    int status = 0;
    std::vector<int> interim;  // 1xx answers before the final one
    Headers headers;
    std::string body;
    bool closed = false;
    uint32_t close_code = 0;  // the HTTP/2 error code the stream closed with
};

// A request body sent from memory; with `hold_at` set, sending stops there until release().
struct Upload {
    std::string data;
    std::size_t hold_at = std::string::npos;
    std::size_t sent = 0;
};

class H2Client {
public:
    // With `window`, the client's stream windows start at that size and reopen only by open_window().
    explicit H2Client(unsigned short port, std::optional<uint32_t> window = std::nullopt)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // nghttp2 refuses to send a header block above this limit, 64 KiB by default; 4 << 20
        // raises it to 4 MiB.
        nghttp2_option_set_max_send_header_block_length(option, 4 << 20);  // room for oversized heads
        // This also stops automatic updates of the connection window, which starts at 65,535 bytes
        // whatever `window` says; open_window() with id 0 reopens that one.
        if (window) nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_client_new2(&session_, cbs, this, option);
        // The session has taken its own copies of the option and callbacks, so both can go now.
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(cbs);
        // The connection has to open with a SETTINGS frame, even an empty one. Without `window`
        // the entry count is 0, so the placeholder 0 here is not sent and the protocol's default
        // window stands.
        nghttp2_settings_entry initial{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window.value_or(0)};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &initial, window ? 1 : 0);
    }
    ~H2Client()
    {
        nghttp2_session_del(session_);
        if (fd_ >= 0) ::close(fd_);
    }
    // The session holds `this` as its callback argument, and the object owns the socket, so it
    // must not be copied.
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Pseudo-header fields go in `fields` first when a test needs them malformed; otherwise they are made here.
    int32_t submit(std::string method, std::string path, std::vector<Field> fields = {}, Upload* upload = nullptr)
    {
        std::vector<Field> all = {{":method", std::move(method)}, {":path", std::move(path)},
                                   {":scheme", "http"}, {":authority", "127.0.0.1"}};
        all.insert(all.end(), fields.begin(), fields.end());
        return submit_raw(all, upload);
    }

    // Sends just these fields in this order, adding no pseudo-headers. nghttp2 copies them and
    // lower-cases the names, so `fields` need not outlive the call. Without an upload the request
    // ends with its head.
    int32_t submit_raw(const std::vector<Field>& fields, Upload* upload = nullptr)
    {
        std::vector<nghttp2_nv> nv;
        for (const auto& f : fields)
            nv.push_back({(uint8_t*)f.name.data(), (uint8_t*)f.value.data(), f.name.size(), f.value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.source.ptr = upload;
        provider.read_callback = read_upload;
        int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), upload ? &provider : nullptr, nullptr);
        replies_[id];
        return id;
    }

    void release(int32_t id, Upload& upload)
    {
        // The hold must be lifted before the stream resumes, or read_upload would defer again. The
        // rest of the body leaves with the next run_until().
        upload.hold_at = std::string::npos;
        nghttp2_session_resume_data(session_, id);
    }

    void open_window(int32_t id, int32_t bytes) { nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes); }

    void reset(int32_t id, uint32_t code = NGHTTP2_CANCEL)
    {
        // Once this frame is sent, nghttp2 closes the stream locally and on_close stores `code`,
        // so wait_closed() works after a reset too.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    }

    // Exchanges frames until `done` holds, the server closes, or the time runs out; true when `done` held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            // Sending can itself make the condition true, for example by closing a reset stream,
            // so it is asked once more before giving up.
            if (eof_ || std::chrono::steady_clock::now() > deadline || !send_pending()) return done();
            if (done()) break;
            pollfd p{fd_, POLLIN, 0};
            // The short wait brings the loop back every 20 ms to check the deadline when the
            // server is silent.
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[65536];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0 || nghttp2_session_mem_recv(session_, buf, std::size_t(n)) < 0) eof_ = true;
        }
        // Flushes what the last read or the test queued, such as acknowledgements. A condition
        // that is true from the start therefore still sends pending frames once.
        send_pending();
        return true;
    }

    bool wait_closed(int32_t id) { return run_until([&] { return replies_[id].closed; }); }

    // The reference stays valid while other streams are added, since map entries do not move. An
    // unknown id gets an empty reply.
    H2Reply& reply(int32_t id) { return replies_[id]; }
    unsigned short local_port() const
    {
        sockaddr_in addr{};
        socklen_t size = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        return ntohs(addr.sin_port);
    }
    bool server_closed() const { return eof_; }
    uint32_t goaway_code() const { return goaway_code_; }
    bool goaway_received() const { return goaway_; }
    // Called with each piece of a response body as it arrives.
    std::function<void(int32_t, std::size_t)> on_body_piece;

private:
    bool send_pending()
    {
        for (;;) {
            const uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return false;
            if (n == 0) return true;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::send(fd_, data + off, std::size_t(n - off), MSG_NOSIGNAL);
                // Marks the connection as ended and returns false.
                if (w <= 0) return !(eof_ = true);
                off += w;
            }
        }
    }

    static H2Client& of(void* p) { return *static_cast<H2Client*>(p); }

    static ssize_t read_upload(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*)
    {
        auto& up = *static_cast<Upload*>(source->ptr);
        std::size_t limit = std::min(up.data.size(), up.hold_at);
        // With 10 bytes and hold_at 4, the first call gives 4 and the next defers; after release()
        // the other 6 follow with the end flag. hold_at must not drop below `sent`, as the
        // unsigned subtraction below would wrap.
        if (up.sent == limit && limit < up.data.size()) return NGHTTP2_ERR_DEFERRED;
        std::size_t n = std::min(length, limit - up.sent);
        std::memcpy(buf, up.data.data() + up.sent, n);
        up.sent += n;
        if (up.sent == up.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t namelen,
                         const uint8_t* value, std::size_t valuelen, uint8_t, void* p)
    {
        auto& reply = of(p).replies_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
        int status = n == ":status" ? std::stoi(v) : 0;
        // Interim answers leave the final status alone, but the other fields of every header
        // block, trailers included, land in the same `headers`.
        if (status >= 100 && status < 200) reply.interim.push_back(status);
        else if (status) reply.status = status;
        else reply.headers.add(std::move(n), std::move(v));
        return 0;
    }

    static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, std::size_t len, void* p)
    {
        auto& self = of(p);
        self.replies_[id].body.append(reinterpret_cast<const char*>(data), len);
        // The piece is already in the body here. The hook may queue a reset or window update, but
        // must not pump, because nghttp2 forbids receiving from within a callback.
        if (self.on_body_piece) self.on_body_piece(id, len);
        return 0;
    }

    static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* p)
    {
        auto& reply = of(p).replies_[id];
        reply.closed = true;
        reply.close_code = code;
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* p)
    {
        if (frame->hd.type != NGHTTP2_GOAWAY) return 0;
        of(p).goaway_ = true;
        of(p).goaway_code_ = frame->goaway.error_code;
        return 0;
    }

    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, H2Reply> replies_;
    bool eof_ = false;
    bool goaway_ = false;
    uint32_t goaway_code_ = 0;
};

}  // namespace kovo::testing
