// HTTP/1 sessions over real loopback sockets: framing, keep-alive, streaming bodies, refusals.

#include "http/sessions.hpp"
#include "http/server.hpp"
#include "common/http_date.hpp"
#include "support/loopback_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kovo::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Reply;

// Builds test data whose byte at position p is 'a' + p * 7 % 26, so pattern(0, 6) is "ahovcj".
// Neighbouring bytes differ and the sequence repeats only after 26, so lost, doubled or swapped
// bytes nearly always show. Cutting at `from` continues the same sequence: pattern(0, 2) +
// pattern(2, 2) equals pattern(0, 4).
std::string pattern(std::size_t from, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (from + i) * 7 % 26);
    return out;
}

// Yields pieces of the given sizes, cut from one continuous pattern.
class PatternSource : public BodySource {
public:
    explicit PatternSource(std::vector<std::size_t> sizes) : sizes_(std::move(sizes)) {}
    // The returned view points into piece_, which the next call overwrites, so a piece must be
    // used up before asking for another. An empty view marks the end of the body; a zero among the
    // sizes would therefore look like the end too.
    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        if (next_ == sizes_.size()) co_return std::string_view();
        piece_ = pattern(offset_, sizes_[next_]);
        // Moves the offset by the size just served and steps to the next size in one go; piece_
        // must already be cut, since it needs both old values.
        offset_ += sizes_[next_++];
        co_return std::string_view(piece_);
    }

private:
    std::vector<std::size_t> sizes_;
    std::size_t next_ = 0, offset_ = 0;
    std::string piece_;
};

// Gives "abc", then fails with an error or throws.
class FailingSource : public BodySource {
public:
    explicit FailingSource(bool throws) : throws_(throws) {}
    // The first call succeeds, so the answer's head and one chunk can go out before the failure.
    // The second call then fails in one of two ways: an exception that surfaces where the caller
    // awaits, or an error carried in the Result.
    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        if (!given_) {
            given_ = true;
            co_return std::string_view("abc");
        }
        if (throws_) throw std::runtime_error("source bug");
        co_return std::make_error_code(std::errc::io_error);
    }

private:
    bool throws_, given_ = false;
};

// Sizes for a body of 222775 bytes: 100 pieces of 1000, then 122775 bytes in pieces from 3 to
// 70000, with tiny ones between large ones and a pair at 16383 and 16384. The test sums this same
// list to know the expected length.
std::vector<std::size_t> big_source_sizes()
{
    std::vector<std::size_t> sizes(100, 1000);
    sizes.insert(sizes.end(), {70000, 5, 20000, 3, 16383, 16384});
    return sizes;
}

// Set by late_read on a server thread and read by the test's thread, hence atomic. It is shared by
// the whole suite, so a test that relies on it resets it first.
std::atomic<bool> read_started{false};

// Sets no Content-Length: the body's size is not announced, which leaves the session to choose a
// framing, chunked for HTTP/1.1 and the closing of the connection for HTTP/1.0.
Response source_response(std::vector<std::size_t> sizes)
{
    Response res;
    res.body = std::make_unique<PatternSource>(std::move(sizes));
    return res;
}

// Reads the body to its end and sends it back, with the number of pieces in x-pieces and the first
// piece in x-first, so a test can see how the body was delivered and not just what it held. A
// failed read becomes a 400.
asio::awaitable<Response> echo(Request& req)
{
    std::string all, first;
    int pieces = 0;
    for (;;) {
        auto piece = co_await req.body->read();
        if (!piece) co_return Response::text(400, "bad body");
        // An empty piece means the end of the body, so it is not counted; a request without body
        // bytes reports 0 pieces.
        if (piece->empty()) break;
        if (pieces++ == 0) first = *piece;
        all += *piece;
    }
    Response res = Response::text(200, all);
    res.headers.add("x-pieces", std::to_string(pieces));
    // Only a short first piece is echoed, so that a large body does not blow up the answer's head.
    if (first.size() < 100) res.headers.add("x-first", first);
    co_return res;
}

// Writes the request back as text: method and target, one name=value line per field in the order
// the request holds them, then the peer's address. Names keep their spelling, so a test can
// compare the whole text.
asio::awaitable<Response> describe_request(Request& req)
{
    std::string text = req.method + " " + req.target + "\n";
    for (const auto& h : req.headers) text.append(h.name).append("=").append(h.value).append("\n");
    text += "peer=" + (req.peer ? req.peer->address().to_string() : "none") + "\n";
    co_return Response::text(200, text);
}

// Delays the first read of the body by 150 ms and raises the flag just before it. An interim
// answer sent on arrival of the head would reach the client while the flag is still false.
asio::awaitable<Response> late_read(Request& req)
{
    asio::steady_timer wait(co_await asio::this_coro::executor, 150ms);
    co_await wait.async_wait(asio::use_awaitable);
    read_started = true;
    co_return co_await echo(req);
}

// Picks an answer by path alone; the query does not take part, so "/big-head?1" still lands on
// "/big-head". Paths that match nothing get the 404 at the end.
asio::awaitable<Response> test_handler(Request& req)
{
    auto path = req.path();
    if (path == "/hello" || path == "/head") co_return Response::text(200, path == "/hello" ? "hello" : "abcdef");
    if (path == "/echo") co_return co_await echo(req);
    if (path == "/request") co_return co_await describe_request(req);
    if (path == "/late-read") co_return co_await late_read(req);
    if (path == "/ignore-body") co_return Response::text(200, "ignored");
    if (path == "/source") co_return source_response({2, 2, 2});  // "ahovcj"
    if (path == "/big-source") co_return source_response(big_source_sizes());
    if (path == "/throw") throw std::runtime_error("handler bug");
    if (path == "/forged") {  // fields that would forge others, or a second answer, if sent as they are
        Response res = Response::text(200, "ok");
        res.headers.add("x-crlf", "a\r\nx-forged: 1");
        res.headers.add("x-lf", "a\nb");
        // The length is given because a plain literal would end at the NUL and the field would
        // hold just "a".
        res.headers.add("x-nul", std::string("a\0b", 3));
        res.headers.add("bad name", "v");
        res.headers.add("x-forged:", "v");
        res.headers.add("", "v");
        res.headers.add("x-plain", "kept");
        co_return res;
    }
    if (path == "/big-head") {  // a head no socket takes at once; "?1" shifts its pattern
        Response res = Response::text(200, "x");
        res.headers.add("x-big", pattern(req.target.ends_with("?1") ? 1 : 0, 8 << 20));
        co_return res;
    }
    if (path == "/source-fails" || path == "/source-throws") {
        Response res;
        res.body = std::make_unique<FailingSource>(path == "/source-throws");
        co_return res;
    }
    if (path == "/dropped-body") {  // as a HEAD of a multipart range answer: the body left out, no length
        Response res;
        res.status = 206;
        res.headers.add("Content-Type", "multipart/byteranges; boundary=BOUNDARY");
        co_return res;
    }
    Response res;
    if (path == "/not-modified") {
        res.status = 304;
        res.headers.add("ETag", "\"x\"");
        // A length without a body: a 304 may state the size the full answer would have had, and
        // the session must pass it on without waiting for or sending 1234 bytes.
        res.headers.add("Content-Length", "1234");
    } else if (path == "/no-content") {
        res.status = 204;
    } else if (path == "/close") {
        // The odd capitals check that the session recognises the handler's own field and value
        // whatever their case.
        res.headers.add("CONNECTION", "Close");
        res.body = std::string("bye");
    } else {
        res = Response::text(404, "Not found");
    }
    co_return res;
}


class Http1Session : public ::testing::Test {
protected:
    // One server with two threads serves the whole suite. Port 0 lets the system choose a free
    // port, and listening happens before the thread starts, so port_ is known and clients can
    // connect as soon as the first test runs.
    static void SetUpTestSuite()
    {
        server_ = new Server(2);
        port_ = server_->listen({asio::ip::make_address("127.0.0.1"), 0}).port();
        thread_ = new std::thread([] { server_->run(test_handler); });
    }
    static void TearDownTestSuite()
    {
        // The order matters: stop() lets run() return, join() waits for that, and only then may
        // the server be deleted, since the thread uses it until the end.
        server_->stop();
        thread_->join();
        delete thread_;
        delete server_;
    }
    static Client client() { return Client(port_); }

    static inline Server* server_ = nullptr;
    static inline std::thread* thread_ = nullptr;
    static inline std::uint16_t port_ = 0;
};

// `extra` holds whole field lines, each with its own CRLF; the final CRLF here is the blank line
// that ends the head. Host is included even for version 1.0.
std::string get(std::string_view path, std::string_view version = "1.1", std::string_view extra = "")
{
    return "GET " + std::string(path) + " HTTP/" + std::string(version) + "\r\nHost: t\r\n" + std::string(extra) +
           "\r\n";
}

TEST_F(Http1Session, PipelinedRequestsOnOneKeptConnection)
{
    Client c = client();
    // All three requests go out in one write, so the later ones are already buffered while the
    // first is answered. The answers must come in request order, and the body of the POST must not
    // swallow the GET behind it.
    c.send(get("/hello") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n12345" + get("/hello"));
    for (std::string_view body : {"hello", "12345", "hello"}) {
        Reply r = c.reply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.field("connection"), nullptr);
    }
    // A request sent after the others were answered shows that the connection was really kept, not
    // just drained of what it had buffered.
    c.send(get("/hello"));
    EXPECT_EQ(c.reply().body, "hello");
}

// Between requests the connection gives its read buffer back and reads again only once bytes arrive;
// each next request, whatever its size and however it is cut, must arrive whole.
TEST_F(Http1Session, NextRequestAfterAnIdlePauseArrivesWhole)
{
    const std::string pad = pattern(0, 20000);
    const std::string body = pattern(5, 70000);
    const std::string post_head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 70000\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // sent apart, each after the server has gone back to waiting
        std::string expected;             // in the answer's body
    };
    const Case cases[] = {
        {"small head", {get("/hello")}, "hello"},
        {"head split mid-line", {"GET /hel", "lo HTTP/1.1\r\nHo", "st: t\r\n\r\n"}, "hello"},
        {"head larger than the first read", {get("/request", "1.1", "X-Pad: " + pad + "\r\n")}, "X-Pad=" + pad + "\n"},
        {"head with its body", {post_head + body}, body},
        {"head and body apart", {post_head, body}, body},
    };
    // One connection runs through all cases, so each case also checks that the one before left no
    // bytes behind. This first exchange brings it to the idle state between requests.
    Client c = client();
    c.send(get("/hello"));
    ASSERT_EQ(c.reply().body, "hello");
    for (const auto& test : cases) {
        for (const auto& write : test.writes) {
            std::this_thread::sleep_for(20ms);  // lets the server wait again before these bytes come
            c.send(write);
        }
        Reply r = c.reply();
        EXPECT_EQ(r.status, 200) << test.name;
        // Searches instead of comparing, because /request also lists the other fields; the newline
        // after the pad in the expected text proves that its end arrived too.
        EXPECT_NE(r.body.find(test.expected), std::string::npos) << test.name;
    }
}

// The connections of one thread share its scratch for fresh bytes and answer heads: a head half
// received, and an answer head the socket did not take at once, must come through whole while the
// thread serves another connection meanwhile. Connections go to the server's two threads in turn, so
// the first and the third share one.
TEST_F(Http1Session, ConnectionsOfOneThreadKeepTheirOwnBytes)
{
    // The order of these three lines decides which connections share a thread: with two threads
    // served in turn, `waiting` and `busy` meet on one and `other` gets the second.
    Client waiting = client();
    Client other = client();
    Client busy = client();
    // Stops in the middle of a field value, so the server must keep "fir" for this connection
    // while the same thread parses the head of `busy`; joined with "st" it must read "first".
    waiting.send("GET /request HTTP/1.1\r\nHost: t\r\nX-Half: fir");
    busy.send(get("/request", "1.1", "X-Busy: " + pattern(3, 100) + "\r\n"));
    EXPECT_NE(busy.reply().body.find("X-Busy=" + pattern(3, 100)), std::string::npos);
    waiting.send("st\r\n\r\n");
    EXPECT_NE(waiting.reply().body.find("X-Half=first\n"), std::string::npos);

    waiting.send(get("/big-head"));
    std::this_thread::sleep_for(50ms);  // the server has written what the socket took and waits
    // The shifted pattern differs from the unshifted one at every position, so a single byte taken
    // from the other connection's head would fail the comparison.
    busy.send(get("/big-head?1"));
    EXPECT_TRUE(*busy.reply().field("x-big") == pattern(1, 8 << 20));
    Reply big = waiting.reply();
    ASSERT_NE(big.field("x-big"), nullptr);
    EXPECT_TRUE(*big.field("x-big") == pattern(0, 8 << 20));
    EXPECT_EQ(big.body, "x");
    other.send(get("/hello"));
    EXPECT_EQ(other.reply().body, "hello");
}

// CR, LF and NUL in a value each become one space, so "a\r\nx-forged: 1" arrives with two spaces
// and stays a single field. Fields with an invalid or empty name are left out, while the rest of
// the answer stands. The second request shows that the framing held.
TEST_F(Http1Session, AnswerFieldsCannotForgeFieldsOrAnswers)
{
    Client c = client();
    c.send(get("/forged") + get("/hello"));
    Reply r = c.reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.count("x-forged"), 0);
    EXPECT_EQ(r.count("bad name"), 0);
    EXPECT_EQ(r.count(""), 0);
    ASSERT_NE(r.field("x-crlf"), nullptr);
    EXPECT_EQ(*r.field("x-crlf"), "a  x-forged: 1");
    EXPECT_EQ(*r.field("x-lf"), "a b");
    EXPECT_EQ(*r.field("x-nul"), "a b");
    EXPECT_EQ(*r.field("x-plain"), "kept");
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(c.reply().body, "hello");
}

// An upgrade request is answered as plain HTTP, and the bytes after it are still parsed as the
// next request instead of as another protocol.
TEST_F(Http1Session, UpgradeRequestGetsAnOrdinaryAnswer)
{
    Client c = client();
    c.send(get("/hello", "1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\n") + get("/hello"));
    Reply r = c.reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(c.reply().body, "hello");
}

// The target keeps its percent-encoding and its valueless query key, and repeated fields stay
// separate, in order, with the case they were sent in.
TEST_F(Http1Session, RequestReachesHandlerAsReceived)
{
    Client c = client();
    c.send("GET /request?x=%20&y HTTP/1.1\r\nX-Mixed-Case: one\r\nhost: t\r\nx-mixed-case: two\r\n\r\n");
    EXPECT_EQ(c.reply().body, "GET /request?x=%20&y\nX-Mixed-Case=one\nhost=t\nx-mixed-case=two\npeer=127.0.0.1\n");
}

TEST_F(Http1Session, ChunkedRequestBodyArrivesPieceByPiece)
{
    Client c = client();
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    // The pause lets the first chunk reach the handler by itself. The handler then sees two
    // pieces, "abc" and "defg"; the chunk extension and the trailer must not turn up in the body.
    std::this_thread::sleep_for(50ms);
    c.send("4;ext=1\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n" + get("/hello"));
    Reply r = c.reply();
    EXPECT_EQ(r.body, "abcdefg");
    EXPECT_EQ(*r.field("x-pieces"), "2");
    EXPECT_EQ(*r.field("x-first"), "abc");
    EXPECT_EQ(c.reply().body, "hello");
}

TEST_F(Http1Session, LargeBodyIsReadInFull)
{
    std::string body = pattern(0, 300 * 1024);
    Client c = client();
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(c.reply().body, body);
}

TEST_F(Http1Session, ContinueIsSentOnlyWhenTheHandlerFirstReads)
{
    // Reset before connecting, as a true left over from an earlier run would make the later check
    // pass without proving anything.
    read_started = false;
    Client c = client();
    c.send("POST /late-read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The body is held back until this arrives, so a server that never sent the 100 would leave
    // both sides waiting. The flag is set before the read that triggers it, so it must be true by
    // now.
    Reply interim = c.reply();
    EXPECT_EQ(interim.status, 100);
    EXPECT_TRUE(read_started);
    c.send("data");
    Reply r = c.reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data");
}

TEST_F(Http1Session, NoContinueWhenTheHandlerNeverReads)
{
    Client c = client();
    c.send("PUT /ignore-body HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The first answer must already be the final 200: the 100 depends on a read, and this handler
    // makes none.
    Reply r = c.reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ignored");
    // The client may still send the body, so nothing after it could be framed safely.
    EXPECT_EQ(*r.field("connection"), "close");
    EXPECT_TRUE(c.closed());
}

TEST_F(Http1Session, UnreadBodyIsDrainedWhenSmallAndClosesWhenLarge)
{
    {
        Client c = client();
        // Left unread, this body would be parsed as a broken request line.
        c.send("PUT /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n{\"a\": [1]}" + get("/hello"));
        EXPECT_EQ(c.reply().body, "ignored");
        EXPECT_EQ(c.reply().body, "hello");
    }
    Client c = client();
    // 1 MiB is more than the session is willing to read and throw away, unlike the 10 bytes above,
    // so it announces the close and ends the connection instead of looking for a next request.
    std::string body(1 << 20, 'x');
    c.send("PUT /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    Reply r = c.reply();
    EXPECT_EQ(r.body, "ignored");
    EXPECT_EQ(*r.field("connection"), "close");
    EXPECT_TRUE(c.closed());
}

struct BodilessCase {
    std::string_view method, path;
    int status;
    const char* content_length;  // null: absent
};

// Answers that must carry no body, each for its own reason: the HEAD method or the status 204 or
// 304. A length the answer has is kept, such as 6 for "abcdef"; where none is known, as for
// /source, none is made up, and no chunked framing is announced either.
constexpr BodilessCase bodiless_cases[] = {
    {"HEAD", "/head", 200, "6"},
    {"GET", "/not-modified", 304, "1234"},
    {"HEAD", "/not-modified", 304, "1234"},
    {"GET", "/no-content", 204, nullptr},
    {"HEAD", "/source", 200, nullptr},
    {"HEAD", "/dropped-body", 206, nullptr},
};

TEST_F(Http1Session, BodilessAnswersKeepTheirFramingFields)
{
    for (const auto& c : bodiless_cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        // The qualified name is needed because the variable being declared hides the fixture's
        // function of the same name.
        Client client = Http1Session::client();
        client.send(std::string(c.method) + " " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello"));
        // With true the client reads the head alone, so the announced length does not make it wait
        // for bytes that will not come.
        Reply r = client.reply(true);
        EXPECT_EQ(r.status, c.status);
        if (c.content_length)
            EXPECT_EQ(*r.field("content-length"), c.content_length);
        else
            EXPECT_EQ(r.field("content-length"), nullptr);
        EXPECT_EQ(r.field("transfer-encoding"), nullptr);
        // A stray body byte would turn up in front of the next answer.
        EXPECT_EQ(client.reply().body, "hello");
    }
}

TEST_F(Http1Session, SourceBodyIsChunked)
{
    Client c = client();
    // The second request follows at once, so its answer is found only if the last chunk of the
    // first body was sent and nothing came after it.
    c.send(get("/source") + get("/big-source"));
    Reply small = c.reply();
    EXPECT_EQ(*small.field("transfer-encoding"), "chunked");
    EXPECT_EQ(small.field("content-length"), nullptr);
    EXPECT_EQ(small.body, pattern(0, 6));
    std::size_t total = 0;
    for (auto size : big_source_sizes()) total += size;
    EXPECT_EQ(c.reply().body, pattern(0, total));
}

// One exchange over HTTP/1.0: the raw request, the expected body, and whether the connection must
// survive it.
struct Http10Case {
    std::string_view request;
    std::string_view body;
    bool kept;
};

// HTTP/1.0 closes by default and knows no chunked coding. Keep-alive is therefore granted only if
// the client asks and the body's length can be stated; a source of unknown length has just the
// close to mark its end, so there the wish is refused.
TEST_F(Http1Session, Http10KeepsAliveOnlyWhenAskedAndCanFrame)
{
    const Http10Case cases[] = {
        {"GET /hello HTTP/1.0\r\n\r\n", "hello", false},
        {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "hello", true},
        {"GET /source HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "ahovcj", false},  // ends with the close
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request));
        Client client = Http1Session::client();
        client.send(c.request);
        Reply r = client.reply();
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.field("transfer-encoding"), nullptr);
        if (c.kept) {
            EXPECT_EQ(*r.field("connection"), "keep-alive");
            // Sending the same request again proves that the promised keep-alive is real.
            client.send(c.request);
            EXPECT_EQ(client.reply().body, c.body);
        } else {
            EXPECT_EQ(r.field("connection"), nullptr);
            EXPECT_TRUE(client.closed());
        }
    }
}

// Either side can ask for the close: first the handler through its own field, then the client. In
// both cases the /hello already sent behind it stays unanswered. The handler's field is passed on
// as spelled, without a second one beside it.
TEST_F(Http1Session, ConnectionCloseEndsTheConnection)
{
    {
        Client c = client();
        c.send(get("/close") + get("/hello"));
        Reply r = c.reply();
        EXPECT_EQ(r.body, "bye");
        EXPECT_EQ(r.count("connection"), 1);
        EXPECT_EQ(*r.field("CONNECTION"), "Close");
        EXPECT_TRUE(c.closed());
    }
    Client c = client();
    c.send(get("/hello", "1.1", "Connection: close\r\n") + get("/hello"));
    Reply r = c.reply();
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(*r.field("connection"), "close");
    EXPECT_TRUE(c.closed());
}

// The exception must not escape into the server's thread, where it would end the whole suite's
// server; the client gets a 500 and the pipelined /hello no answer.
TEST_F(Http1Session, HandlerExceptionAnswers500AndCloses)
{
    Client c = client();
    c.send(get("/throw") + get("/hello"));
    EXPECT_EQ(c.reply().status, 500);
    EXPECT_TRUE(c.closed());
}

// What was sent stands; the missing last chunk tells the client the answer is cut, and nothing hangs.
TEST_F(Http1Session, FailingOrThrowingSourceEndsItsAnswerAndConnection)
{
    for (std::string_view path : {"/source-fails", "/source-throws"}) {
        SCOPED_TRACE(std::string(path));
        Client c = client();
        c.send(get(path) + get("/hello"));
        // Reads just the head, leaving the raw chunk bytes for the next check. The status is still
        // 200, because it was sent before the source failed.
        Reply head = c.reply(true);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(*head.field("transfer-encoding"), "chunked");
        // Exactly one chunk: the size line "3" with its CRLF takes 3 bytes, "abc" 3 and the
        // closing CRLF 2, 8 in all. The "0" chunk of a complete body must not follow.
        EXPECT_EQ(c.receive(8), "3\r\nabc\r\n");
        EXPECT_TRUE(c.closed());  // an end of stream, not the client's receive time-out
    }
}

TEST_F(Http1Session, OversizedHeadEndsOnlyItsConnection)
{
    // This connection is used before and after the refusal, to show that others on the same server
    // are untouched.
    Client bystander = client();
    bystander.send(get("/hello"));
    EXPECT_EQ(bystander.reply().body, "hello");

    Client big_but_fine = client();
    big_but_fine.send(get("/hello", "1.1", "X-Big: " + std::string(200 * 1024, 'b') + "\r\n"));
    EXPECT_EQ(big_but_fine.reply().body, "hello");

    Client too_big = client();
    // The value alone is as long as the limit, so the request line and field names push the head
    // over it whatever the limit is.
    too_big.send(get("/hello", "1.1", "X-Big: " + std::string(max_header_bytes, 'b') + "\r\n"));
    EXPECT_EQ(too_big.reply().status, 431);
    EXPECT_TRUE(too_big.closed());

    bystander.send(get("/hello"));
    EXPECT_EQ(bystander.reply().body, "hello");
}

TEST_F(Http1Session, MalformedRequestsEndTheConnection)
{
    // Each must give a 400. The one with both Content-Length and Transfer-Encoding could be cut in
    // two different places, so it is refused rather than interpreted. The "zz" chunk size comes
    // after a valid head; should the handler meet it while reading, echo answers 400 as well.
    const std::string_view cases[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET /hello HTTP/1.1\r\nBad Name: x\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET /hello HTTP/1.1\r\n\r\n",  // no Host
    };
    for (auto request : cases) {
        SCOPED_TRACE(std::string(request));
        Client c = client();
        // A good request follows the broken one. It must get no answer, since after a parse
        // failure nobody can tell where the next request starts.
        c.send(std::string(request) + get("/hello"));
        EXPECT_EQ(c.reply().status, 400);
        EXPECT_TRUE(c.closed());
    }
}

// Every answer carries the current time, the server's own refusals too.
// A target over 8 KiB is answered 414 before the handler sees it, in either form.
TEST_F(Http1Session, TargetOver8KiBIs414AndCloses)
{
    struct Case {
        std::string request;
        int status;
    };
    const std::string at_bound = "/request?" + std::string(8192 - 9, 'q');
    const Case cases[] = {
        {get(at_bound), 200},
        {get(at_bound + "q"), 414},
        {"GET http://t" + at_bound + " HTTP/1.1\r\n\r\n", 414},  // the whole absolute form counts
        {get(at_bound + "q", "1.0"), 414},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 20) + " " + std::to_string(c.request.size()));
        Client client_ = client();
        client_.send(c.request);
        Reply r = client_.reply();
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            // The newline right after the target shows that it reached the handler whole, not
            // shortened to fit.
            EXPECT_TRUE(r.body.starts_with("GET " + at_bound + "\n"));
        } else {
            EXPECT_TRUE(client_.closed());
        }
    }
}

TEST_F(Http1Session, EveryAnswerIsDated)
{
    // Covers answers from the handler, 200 and 404, and those the server gives by itself: 400 for
    // the missing Host, 431 for the oversized head and 414 for a target of 9007 bytes.
    const std::string cases[] = {
        get("/hello"),
        get("/missing"),
        "GET http://t/hello HTTP/1.1\r\n\r\n",  // the authority stands for Host
        "GET /hello HTTP/1.1\r\n\r\n",
        get("/hello", "1.1", "X-Big: " + std::string(max_header_bytes, 'b') + "\r\n"),
        get("/hello?" + std::string(9000, 'q')),
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.substr(0, 40));
        Client c = client();
        // The field has whole seconds, as std::time does, so the bounds taken around the exchange
        // are inclusive and hold even if a second ticks over in between.
        auto before = std::time(nullptr);
        c.send(request);
        Reply r = c.reply();
        auto after = std::time(nullptr);
        ASSERT_EQ(r.count("date"), 1);
        // Parsing the date and writing it again gives back the same text only if the server used
        // the very form that http_date writes.
        EXPECT_EQ(*r.field("date"), kovo::http_date(*parse_http_date(*r.field("date")))) << "IMF-fixdate";
        EXPECT_GE(*parse_http_date(*r.field("date")), before);
        EXPECT_LE(*parse_http_date(*r.field("date")), after);
    }
}

}  // namespace
}  // namespace kovo::http
