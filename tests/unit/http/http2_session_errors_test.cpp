#include "http/sessions.hpp"

#include "support/h2_client.hpp"
#include "support/h2_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace kovo {
namespace {

using namespace std::chrono_literals;
using namespace kovo::testing;

// The plain answer used for sibling and follow-up requests, to show that the connection still
// works.
asio::awaitable<Response> hello(Request&) { co_return Response::text(200, "hello"); }

// A source that fails or throws mid-body ends its stream at once with INTERNAL_ERROR, after the bytes it
// gave, and is freed; the sibling stream is served as usual.
TEST(Http2Session, FailingSourceResetsOnlyItsStream)
{
    // Both ways to fail, an error result and an exception, must look the same to the client.
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "fails");
        SourceProbe probe;
        H2Server server([&](Request& req) -> asio::awaitable<Response> {
            if (req.path() == "/fails")
                co_return with_source(std::make_unique<PatternSource>(1 << 20, 1000, &probe, 3000, throws));
            co_return co_await hello(req);
        });
        H2Client client(server.port());
        auto failing = client.submit("GET", "/fails");
        // Sent before the first stream has been waited for, so both are open on the connection
        // together.
        auto sibling = client.submit("GET", "/text");
        ASSERT_TRUE(client.wait_closed(failing));
        ASSERT_TRUE(client.wait_closed(sibling));
        EXPECT_EQ(client.reply(failing).close_code, uint32_t(NGHTTP2_INTERNAL_ERROR));
        // The bytes given before the failure must all arrive: the reset may not overtake data
        // already handed over.
        EXPECT_EQ(client.reply(failing).body, pattern(0, 3000));
        EXPECT_EQ(client.reply(sibling).status, 200);
        EXPECT_EQ(client.reply(sibling).body, "hello");
        // The client can see the stream closed before the server has freed the source, so this
        // waits instead of checking once.
        ASSERT_TRUE(client.run_until([&] { return probe.destroyed.load(); }));
    }
}

// A piece of a body of known length is fetched only for a window that takes it: a client that leaves a
// few bytes of room after each piece does not make the server hold the next one.
TEST(Http2Session, NoPieceIsFetchedForAWindowBelowIt)
{
    constexpr std::size_t piece = 16384;
    SourceProbe probe;
    H2Server server([&](Request&) -> asio::awaitable<Response> {
        Response res = with_source(std::make_unique<PatternSource>(8 * piece, piece, &probe));
        res.headers.add("Content-Length", std::to_string(8 * piece));
        co_return res;
    });
    H2Client client(server.port(), piece + 16);
    auto id = client.submit("GET", "/pieces");
    ASSERT_TRUE(client.run_until([&] { return client.reply(id).body.size() == piece; }));
    client.run_until([] { return false; }, 200ms);
    EXPECT_EQ(client.reply(id).body.size(), piece) << "16 bytes of room took a piece";
    EXPECT_EQ(probe.fetched.load(), piece);
    client.open_window(id, int32_t(piece));
    ASSERT_TRUE(client.run_until([&] { return client.reply(id).body.size() == 2 * piece; }));
    client.run_until([] { return false; }, 200ms);
    EXPECT_EQ(probe.fetched.load(), 2 * piece);
    client.open_window(id, int32_t(8 * piece));
    client.open_window(0, int32_t(8 * piece));
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_TRUE(client.reply(id).body == pattern(0, 8 * piece));
}

// Pieces in memory waiting for slow readers are bounded per connection, however many streams wait;
// once the client reads, every stream gets its turn.
TEST(Http2Session, PiecesHeldForSlowReadersAreBoundedPerConnection)
{
    constexpr std::size_t piece = 16384, streams = 64;
    SourceProbe probe;
    H2Server server([&](Request&) -> asio::awaitable<Response> {
        co_return with_source(std::make_unique<PatternSource>(4 * piece, piece, &probe));
    });
    H2Client client(server.port(), 16);
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i < streams; ++i) ids.push_back(client.submit("GET", "/pieces"));
    client.run_until([] { return false; }, 300ms);
    EXPECT_LE(probe.fetched.load(), 512 * 1024 + piece);
    client.open_window(0, int32_t(streams * 4 * piece));
    for (auto id : ids) client.open_window(id, int32_t(4 * piece));
    for (auto id : ids) {
        ASSERT_TRUE(client.wait_closed(id));
        EXPECT_TRUE(client.reply(id).body == pattern(0, 4 * piece));
    }
}

// The first piece of a body of known length, too, waits for a window that takes it: the head goes out
// at once, the piece only once the client has room for it.
TEST(Http2Session, FirstPieceWaitsForTheWindow)
{
    constexpr std::size_t piece = 16384;
    SourceProbe probe;
    H2Server server([&](Request&) -> asio::awaitable<Response> {
        Response res = with_source(std::make_unique<PatternSource>(4 * piece, piece, &probe));
        res.headers.add("Content-Length", std::to_string(4 * piece));
        co_return res;
    });
    H2Client client(server.port(), 16);
    auto id = client.submit("GET", "/pieces");
    ASSERT_TRUE(client.run_until([&] { return client.reply(id).status == 200; }));
    client.run_until([] { return false; }, 200ms);
    EXPECT_EQ(probe.fetched.load(), 0u) << "a piece was fetched for a window of 16 bytes";
    client.open_window(id, int32_t(4 * piece));
    client.open_window(0, int32_t(4 * piece));
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_TRUE(client.reply(id).body == pattern(0, 4 * piece));
}

// An answer built whole in memory counts against the connection's budget while its client leaves it
// unread: no further handler starts on that connection, nor does a source piece come, until it is read.
TEST(Http2Session, TextAnswersCountAgainstTheConnectionBudget)
{
    const std::string big = pattern(0, 600 * 1024);
    SourceProbe probe;
    std::atomic<int> sources{0};
    H2Server server([&](Request& req) -> asio::awaitable<Response> {
        if (req.path() == "/big") co_return Response::text(200, big);
        ++sources;
        co_return with_source(std::make_unique<PatternSource>(4 * 16384, 16384, &probe));
    });
    H2Client client(server.port(), 16);
    auto text = client.submit("GET", "/big");
    ASSERT_TRUE(client.run_until([&] { return client.reply(text).status == 200; }));
    auto later = client.submit("GET", "/pieces");
    client.run_until([] { return false; }, 200ms);
    EXPECT_EQ(sources.load(), 0) << "a handler ran while 600 KiB of text waited";
    EXPECT_EQ(probe.fetched.load(), 0u);
    client.open_window(0, int32_t(2 * big.size()));
    client.open_window(text, int32_t(big.size()));
    client.open_window(later, int32_t(4 * 16384));
    ASSERT_TRUE(client.wait_closed(text));
    ASSERT_TRUE(client.wait_closed(later));
    EXPECT_TRUE(client.reply(text).body == big);
    EXPECT_TRUE(client.reply(later).body == pattern(0, 4 * 16384));
}

// The two ways a client can break off, shared by the download and the upload test; the expected
// message is used by the upload test alone.
struct CutCase {
    const char* name;
    bool disconnect;   // close the socket rather than reset the stream
    const char* says;  // what a request body reader is told
};

constexpr CutCase cut_cases[] = {
    {"client resets the stream", false, "stream reset before the request body ended (CANCEL)"},
    {"client closes the connection", true, "connection closed before the request body ended"},
};

TEST(Http2Session, SourceFollowsTheClientAndStopsWhenCut)
{
    for (const auto& c : cut_cases) {
        SCOPED_TRACE(c.name);
        SourceProbe probe;
        H2Server server([&](Request& req) -> asio::awaitable<Response> {
            // The size is the largest std::size_t value, so in practice this body ends only by
            // being cut.
            if (req.path() == "/endless")
                co_return with_source(std::make_unique<PatternSource>(std::string::npos, 16384, &probe));
            co_return co_await hello(req);
        });
        auto client = std::make_unique<H2Client>(server.port());
        auto id = client->submit("GET", "/endless");
        // Waits for 100000 bytes so that the cut falls in the middle of a running answer.
        ASSERT_TRUE(client->run_until([&] { return client->reply(id).body.size() >= 100000; }));
        // The client stops reading: the server may fill the client's window and socket buffers, no more.
        std::this_thread::sleep_for(200ms);
        // With nobody reading, a source that ignored flow control would go on producing for the
        // whole pause. The 16 MiB bound leaves generous room for windows and socket buffers.
        EXPECT_LT(probe.fetched.load(), std::size_t(16) << 20);
        EXPECT_TRUE(client->reply(id).body == pattern(0, client->reply(id).body.size()));

        if (c.disconnect) {
            // This resets the unique_ptr, destroying the client and its connection;
            // client->reset(id) further down resets one stream.
            client.reset();
            // No client is left to pump, so the flag is polled directly, for at most 500 * 10 ms =
            // 5 seconds.
            for (int i = 0; i < 500 && !probe.destroyed; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(probe.destroyed.load());
            continue;
        }
        client->reset(id);
        ASSERT_TRUE(client->run_until([&] { return probe.destroyed.load(); }));
        // After a mere stream reset the same connection must still serve requests.
        auto after = client->submit("GET", "/text");
        ASSERT_TRUE(client->wait_closed(after));
        EXPECT_EQ(client->reply(after).body, "hello");
    }
}

// The reader must be able to tell a cut upload from a complete one: a cut gives an error with its
// cause, while an empty piece would mean a normal end.
TEST(Http2Session, RequestBodyCutShortIsAnErrorForItsReader)
{
    for (const auto& c : cut_cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> received{0};
        std::mutex mutex;
        std::string failure;
        H2Server server([&](Request& req) -> asio::awaitable<Response> {
            for (;;) {
                auto piece = co_await req.body->read();
                if (!piece) {
                    // The handler writes this string while the test's thread may be looking at it,
                    // so both take the mutex.
                    std::lock_guard lock(mutex);
                    failure = piece.error().message();
                    break;
                }
                if (piece->empty()) break;
                received += piece->size();
            }
            // The answer goes nowhere; the session must not trip over the vanished stream.
            co_return Response::text(200, "late");
        });
        auto client = std::make_unique<H2Client>(server.port());
        Upload upload{pattern(0, 1 << 20), 100000};
        auto id = client->submit("PUT", "/upload", {}, &upload);
        // The cut comes once the handler has received 100000 bytes, so it hits a reader that is
        // already under way.
        ASSERT_TRUE(client->run_until([&] { return received.load() >= 100000; }));
        if (c.disconnect) client.reset();
        else client->reset(id);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The condition is never true, so this just runs the client for 20 ms, letting it
            // write its stream reset. After a disconnect there is no client to run.
            if (client) client->run_until([] { return false; }, 20ms);
            std::lock_guard lock(mutex);
            if (!failure.empty()) break;
        }
        // The lock in the loop is released at the end of each round, so it is taken again here. If
        // the time ran out, failure is still empty and the comparison fails.
        std::lock_guard lock(mutex);
        EXPECT_EQ(failure, c.says);
    }
}

// The handler answers without reading a 4 MiB upload. HTTP/2 lets a server that has answered in
// full reset the stream with NO_ERROR, which asks the client to stop sending without marking the
// answer as failed.
TEST(Http2Session, AnswerBeforeTheBodyEndsStopsTheUpload)
{
    H2Server server(hello);
    H2Client client(server.port());
    Upload unread{pattern(0, 4 << 20), 200000};
    auto early = client.submit("POST", "/text", {}, &unread);
    ASSERT_TRUE(client.wait_closed(early));
    EXPECT_EQ(client.reply(early).status, 200);
    EXPECT_EQ(client.reply(early).close_code, uint32_t(NGHTTP2_NO_ERROR));
    // The bytes it sent were given back to the connection window: later requests still flow.
    for (int i = 0; i < 3; ++i) {
        auto next = client.submit("GET", "/text");
        ASSERT_TRUE(client.wait_closed(next));
        EXPECT_EQ(client.reply(next).body, "hello");
    }
}

// As on HTTP/1, a small rest of a refused body is read before the answer, so the stream ends without a
// reset; a larger one announced is not waited for.
TEST(Http2Session, SmallUnreadBodyIsDrainedBeforeTheAnswer)
{
    H2Server server(hello);
    H2Client client(server.port());
    Upload small{pattern(0, 60000), 10000};
    auto id = client.submit("PUT", "/text", {}, &small);
    EXPECT_FALSE(client.run_until([&] { return client.reply(id).status != 0; }, 300ms)) << "answered before the body ended";
    client.release(id, small);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.reply(id).status, 200);
    EXPECT_EQ(small.sent, small.data.size()) << "the stream was reset before the body was in";

    Upload large{pattern(0, 1 << 20), 10000};
    auto announced = client.submit("PUT", "/text", {{"content-length", std::to_string(large.data.size())}}, &large);
    ASSERT_TRUE(client.wait_closed(announced));
    EXPECT_EQ(client.reply(announced).status, 200);
    EXPECT_EQ(large.sent, 10000u);
}

// A request head to send as it is, and how its stream should end.
struct BadRequestCase {
    const char* name;
    std::vector<Field> fields;
    int status;  // 0: reset without an answer
    uint32_t close_code;
};

// The count includes the four pseudo-fields: with_fields(257, 1) adds 253 fields named "x". All
// the added ones are identical, so HPACK can send the repeats as short table references.
std::vector<Field> with_fields(std::size_t count, std::size_t value_size)
{
    std::vector<Field> fields = {{":method", "GET"}, {":path", "/text"}, {":scheme", "http"}, {":authority", "x"}};
    for (std::size_t i = fields.size(); i < count; ++i) fields.push_back({"x", std::string(value_size, 'f')});
    return fields;
}

TEST(Http2Session, BadRequestResetsOnlyItsStream)
{
    // HPACK-indexed repeats: a few kilobytes on the wire, far more decoded.
    const BadRequestCase cases[] = {
        {"no :method", {{":path", "/text"}, {":scheme", "http"}}, 0, NGHTTP2_PROTOCOL_ERROR},
        {"decoded head over the bound", with_fields(600, 2000), 431, NGHTTP2_NO_ERROR},
        {"257 fields", with_fields(257, 1), 431, NGHTTP2_NO_ERROR},
        {"256 fields under the bound", with_fields(256, 3000), 200, NGHTTP2_NO_ERROR},
        {"host names another authority",
         {{":method", "GET"}, {":path", "/text"}, {":scheme", "http"}, {":authority", "x"}, {"host", "y"}}, 400,
         NGHTTP2_NO_ERROR},
        {"host names the same authority",
         {{":method", "GET"}, {":path", "/text"}, {":scheme", "http"}, {":authority", "x"}, {"host", "X"}}, 200,
         NGHTTP2_NO_ERROR},
        {"target over 8 KiB",
         {{":method", "GET"}, {":path", "/text?" + std::string(8187, 'q')}, {":scheme", "http"}, {":authority", "x"}},
         414, NGHTTP2_NO_ERROR},
        {"target of 8 KiB",
         {{":method", "GET"}, {":path", "/text?" + std::string(8186, 'q')}, {":scheme", "http"}, {":authority", "x"}},
         200, NGHTTP2_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        H2Server server([&](Request& req) -> asio::awaitable<Response> {
            ++calls;
            co_return co_await hello(req);
        });
        H2Client client(server.port());
        auto bad = client.submit_raw(c.fields);
        auto good = client.submit("GET", "/text");
        ASSERT_TRUE(client.wait_closed(bad));
        ASSERT_TRUE(client.wait_closed(good));
        EXPECT_EQ(client.reply(bad).status, c.status);
        EXPECT_EQ(client.reply(bad).close_code, c.close_code);
        EXPECT_EQ(client.reply(good).body, "hello");
        EXPECT_EQ(calls.load(), c.status == 200 ? 2 : 1);
    }
}

// What a client session writes for one request with these fields, from the preface on.
std::string request_bytes(const std::vector<Field>& fields)
{
    // The nghttp2 session is used purely as an encoder: it has no socket, and its output is
    // collected from memory.
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // The library refuses to send header blocks over 64 KiB by default; the long head in the
    // GOAWAY test needs far more.
    nghttp2_option_set_max_send_header_block_length(option, 4 << 20);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new2(&session, cbs, nullptr, option);
    // The session has taken over what it needs from the options and callbacks, so both can be
    // freed before it is used.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    // A client's preface has to be followed by a SETTINGS frame, even an empty one, before any
    // request.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<nghttp2_nv> nv;
    // The entries point into the caller's strings. NO_INDEX keeps the fields out of the HPACK
    // table, so every one is written out in full.
    for (const auto& f : fields)
        nv.push_back({(uint8_t*)f.name.data(), (uint8_t*)f.value.data(), f.name.size(), f.value.size(),
                      NGHTTP2_NV_FLAG_NO_INDEX});
    nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    std::string out;  // the session writes the preface itself
    const uint8_t* data = nullptr;
    // The returned bytes are valid only until the next call and are therefore copied at once. Zero
    // means nothing is left to send, a negative value an error; both end the loop.
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) out.append((const char*)data, std::size_t(n));
    nghttp2_session_del(session);
    return out;
}

// Sends `bytes` and reads until the server closes; the error code of its GOAWAY, if it sent one.
std::optional<uint32_t> goaway_after(unsigned short port, const std::string& bytes)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Ends on close, on a read error, or after 5 seconds without data, so a server that keeps the
    // connection open cannot hang the test.
    while (::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
    }
    ::close(fd);
    std::optional<uint32_t> code;
    // Walks the frames by their 9-byte headers: 3 bytes of length, then type, flags and a 4-byte
    // stream number. An incomplete last frame puts the position past the end, which stops the
    // loop.
    for (std::size_t at = 0; at + 9 <= in.size();) {
        // The casts stop bytes above 127 from turning negative before the shift. Length bytes 0,
        // 1, 0 give 256.
        std::size_t length = (uint8_t(in[at]) << 16) | (uint8_t(in[at + 1]) << 8) | uint8_t(in[at + 2]);
        // A GOAWAY payload starts with the last stream number and then the error code, 4 bytes
        // each, so the code sits at offset 9 + 4 = 13 and 17 bytes must be present. If several
        // came, the last one counts.
        if (in[at + 3] == NGHTTP2_GOAWAY && at + 9 + 8 <= in.size())
            code = uint32_t(uint8_t(in[at + 13]) << 24 | uint8_t(in[at + 14]) << 16 | uint8_t(in[at + 15]) << 8 |
                            uint8_t(in[at + 16]));
        at += 9 + length;
    }
    return code;
}

TEST(Http2Session, ConnectionErrorsEndTheConnectionWithGoaway)
{
    // DATA on stream 0 is a connection error (RFC 9113 §6.1).
    std::string data_on_zero = NGHTTP2_CLIENT_MAGIC;
    // An empty SETTINGS frame, needed so that the error comes from the DATA frame and not from a
    // missing SETTINGS. The explicit lengths keep the NUL bytes.
    data_on_zero += std::string("\0\0\0\x04\0\0\0\0\0", 9);
    data_on_zero += std::string("\0\0\x01\0\0\0\0\0\0x", 10);
    // A head of unindexed fields long enough to need dozens of CONTINUATION frames.
    std::vector<Field> long_head = {{":method", "GET"}, {":path", "/"}, {":scheme", "http"}};
    // 20 values of 60000 bytes make 1.2 MB. Even Huffman coded, at 6 bits for each 'f', 900000
    // bytes remain, or about 55 frames at the default limit of 16384.
    for (int i = 0; i < 20; ++i) long_head.push_back({"x-filler-" + std::to_string(i), std::string(60000, 'f')});
    const struct {
        const char* name;
        std::string bytes;
        uint32_t code;
    } cases[] = {
        {"DATA on stream 0", data_on_zero, NGHTTP2_PROTOCOL_ERROR},
        {"CONTINUATION flood", request_bytes(long_head), NGHTTP2_ENHANCE_YOUR_CALM},
    };
    // One server takes both connections, so it must still accept the second after ending the first
    // with an error.
    H2Server server(hello);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto code = goaway_after(server.port(), c.bytes);
        // An empty result means that no GOAWAY was found or the connection failed, so this has to
        // stop the test before the value is read.
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, c.code);
    }
}


}  // namespace
}  // namespace kovo
