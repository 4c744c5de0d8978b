#include "http/sessions.hpp"

#include "support/h2_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kovo {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::H2Client;
using testing::Upload;
namespace fs = std::filesystem;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Serves each accepted connection over HTTP/2, handing on the first bytes of the preface as already read.
class H2Server {
public:
    explicit H2Server(Handler handler)
        : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0})
    {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~H2Server()
    {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }

private:
    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket)
    {
        std::string preread(5, '\0');
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(preread), use_tuple);
        if (!ec) co_await http::serve_http2(std::move(socket), std::move(preread), handler_);
    }

    Handler handler_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

char pattern_at(std::size_t i) { return char('a' + (i * 7 + i / 4093) % 26); }

std::string pattern(std::size_t offset, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern_at(offset + i);
    return out;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, time);
    co_await timer.async_wait(use_tuple);
}

struct SourceProbe {
    std::atomic<std::size_t> fetched{0};
    std::atomic<bool> destroyed{false};
};

// A patterned body of `total` bytes in pieces that each take a trip through the executor; it fails
// after `fail_after` bytes if that is set.
class PatternSource : public BodySource {
public:
    PatternSource(std::size_t total, std::size_t piece, SourceProbe* probe = nullptr,
                  std::size_t fail_after = std::string::npos)
        : total_(total), piece_(piece), fail_after_(fail_after), probe_(probe) {}
    ~PatternSource() override
    {
        if (probe_) probe_->destroyed = true;
    }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        if (sent_ >= fail_after_) co_return std::make_error_code(std::errc::io_error);
        std::size_t size = std::min(piece_, total_ - sent_);
        buffer_ = pattern(sent_, size);
        sent_ += size;
        if (probe_) probe_->fetched += size;
        co_return std::string_view(buffer_);
    }

private:
    std::size_t total_, piece_, fail_after_, sent_ = 0;
    SourceProbe* probe_;
    std::string buffer_;
};

Response with_source(std::unique_ptr<BodySource> source)
{
    Response res;
    res.body = std::move(source);
    return res;
}

constexpr std::string_view static_page = "static bytes";

asio::awaitable<Response> routes(Request& req)
{
    auto path = req.path();
    Response res;
    if (path == "/text") {
        res = Response::text(200, "hello");
        res.headers.add("X-Kind", "Text");
    } else if (path == "/view") {
        res.body = static_page;
    } else if (path == "/not-modified") {
        res.status = 304;
        res.headers.add("Content-Length", "1234");
    } else if (path == "/no-content") {
        res.status = 204;
        res.body = std::string("dropped");
    } else if (path == "/throws") {
        throw std::runtime_error("handler bug");
    } else if (path == "/big") {
        res = with_source(std::make_unique<PatternSource>((6 << 20) + 123, 100000));
    } else if (path == "/hop-by-hop") {
        for (auto name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "TE"})
            res.headers.add(name, "x");
        res.headers.add("X-Custom", "Yes");
    } else if (path != "/empty") {
        res = Response::text(404, "Not found");
    }
    co_return res;
}

struct CurlReply {
    int exit = -1;
    int status = 0;
    std::string head;
    std::string body;
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs curl with HTTP/2 prior knowledge; the head and body are collected from files.
CurlReply curl(const std::string& args)
{
    char dir_template[] = "/tmp/h2-curl-XXXXXX";
    fs::path dir = ::mkdtemp(dir_template);
    std::string cmd = "timeout 60 curl -sS --http2-prior-knowledge -D " + (dir / "head").string() + " -o " +
                      (dir / "body").string() + " " + args;
    CurlReply out;
    out.exit = std::system(cmd.c_str());
    out.head = slurp(dir / "head");
    out.body = slurp(dir / "body");
    std::sscanf(out.head.c_str(), "HTTP/2 %d", &out.status);
    fs::remove_all(dir);
    return out;
}

std::string head_field(const std::string& head, const std::string& name)
{
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    }
    return "(absent)";
}

struct AnswerCase {
    const char* curl_args;
    const char* path;
    int status;
    const char* body;  // null: not compared (curl writes the head there, and fails on DATA after HEAD)
    const char* content_length;
};

constexpr AnswerCase answer_cases[] = {
    {"", "/text", 200, "hello", "5"},
    {"--head", "/text", 200, nullptr, "5"},
    {"", "/view", 200, "static bytes", "12"},
    {"", "/empty", 200, "", "0"},
    {"", "/not-modified", 304, "", "1234"},
    {"", "/no-content", 204, "", "(absent)"},
    {"", "/throws", 500, "Internal Server Error", "21"},
};

TEST(Http2Session, AnswersFramedLikeHttp1)
{
    H2Server server(routes);
    for (const auto& c : answer_cases) {
        SCOPED_TRACE(std::string(c.curl_args) + " " + c.path);
        auto got = curl(std::string(c.curl_args) + " " + server.url(c.path));
        ASSERT_EQ(got.exit, 0);
        EXPECT_EQ(got.status, c.status);
        if (c.body) {
            EXPECT_EQ(got.body, c.body);
        }
        EXPECT_EQ(head_field(got.head, "content-length"), c.content_length);
    }
}

TEST(Http2Session, StreamsASourceBodyOfSeveralMebibytes)
{
    H2Server server(routes);
    auto got = curl(server.url("/big"));
    ASSERT_EQ(got.exit, 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(head_field(got.head, "content-length"), "(absent)");
    ASSERT_EQ(got.body.size(), (6u << 20) + 123);
    EXPECT_TRUE(got.body == pattern(0, got.body.size()));
}

TEST(Http2Session, LargeUploadIsReadPiecewiseWithinTheStreamWindow)
{
    constexpr std::size_t size = 8 << 20;
    std::atomic<std::size_t> largest{0}, reads{0};
    H2Server server([&](Request& req) -> asio::awaitable<Response> {
        std::size_t total = 0;
        bool intact = true;
        for (;;) {
            auto piece = co_await req.body->read();
            if (!piece) co_return Response::text(500, piece.error().message());
            if (piece->empty()) break;
            intact = intact && *piece == pattern(total, piece->size());
            total += piece->size();
            largest = std::max(largest.load(), piece->size());
            ++reads;
            co_await sleep_for(5ms);
        }
        co_return Response::text(intact ? 201 : 400, std::to_string(total));
    });
    char file_template[] = "/tmp/h2-upload-XXXXXX";
    int fd = ::mkstemp(file_template);
    ::close(fd);
    std::ofstream(file_template, std::ios::binary) << pattern(0, size);
    auto got = curl("-T " + std::string(file_template) + " " + server.url("/upload"));
    fs::remove(file_template);
    ASSERT_EQ(got.exit, 0);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, std::to_string(size));
    // A slow reader holds the client back: nothing beyond the 1 MiB stream window piles up.
    EXPECT_LE(largest.load(), std::size_t(1) << 20);
    EXPECT_GT(reads.load(), 8u);
}

TEST(Http2Session, H2loadRequestsAllSucceed)
{
    H2Server server(routes);
    char out_template[] = "/tmp/h2-load-XXXXXX";
    int fd = ::mkstemp(out_template);
    ::close(fd);
    std::string cmd = "timeout 60 h2load -n 4000 -c 4 -m 50 " + server.url("/text") + " > " + out_template;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string report = slurp(out_template);
    fs::remove(out_template);
    EXPECT_NE(report.find("4000 succeeded"), std::string::npos) << report;
}

TEST(Http2Session, RequestCarriesFieldsTargetPeerAndBody)
{
    std::mutex mutex;
    Request seen;
    std::string body;
    H2Server server([&](Request& req) -> asio::awaitable<Response> {
        auto all = co_await read_all(*req.body, 1 << 20);
        std::lock_guard lock(mutex);
        seen.method = req.method;
        seen.target = req.target;
        seen.headers = req.headers;
        seen.peer = req.peer;
        body = all ? *all : "(error)";
        co_return Response::text(200, "ok");
    });
    H2Client client(server.port());
    Upload upload{"request body"};
    auto id = client.submit("POST", "/a/b?x=1", {{"x-test", "One"}, {"cookie", "a=1"}, {"cookie", "b=2"}}, &upload);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.reply(id).status, 200);

    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/a/b?x=1");
    ASSERT_TRUE(seen.headers.find("host"));
    EXPECT_EQ(*seen.headers.find("host"), "127.0.0.1");
    EXPECT_EQ(*seen.headers.find("x-test"), "One");
    EXPECT_EQ(*seen.headers.find("cookie"), "a=1; b=2");
    EXPECT_FALSE(seen.headers.contains(":method"));
    ASSERT_TRUE(seen.peer);
    EXPECT_EQ(seen.peer->port(), client.local_port());
    EXPECT_EQ(body, "request body");
}

TEST(Http2Session, DropsConnectionSpecificFieldsAndLowersNames)
{
    H2Server server(routes);
    H2Client client(server.port());
    auto id = client.submit("GET", "/hop-by-hop");
    ASSERT_TRUE(client.wait_closed(id));
    const auto& reply = client.reply(id);
    // The client itself refuses a response with connection-specific fields, so a status proves them gone.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.close_code, uint32_t(NGHTTP2_NO_ERROR));
    std::vector<std::string> names;
    for (const auto& h : reply.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"x-custom", "content-length"}));
}

TEST(Http2Session, ServesManyStreamsOfOneConnectionAtOnce)
{
    constexpr int streams = 100;
    std::atomic<int> arrived{0};
    H2Server server([&](Request& req) -> asio::awaitable<Response> {
        // Every handler waits for all others: only concurrent streams get past this.
        ++arrived;
        for (int i = 0; i < 2000 && arrived < streams; ++i) co_await sleep_for(2ms);
        co_return Response::text(arrived >= streams ? 200 : 503, req.target);
    });
    H2Client client(server.port());
    std::vector<int32_t> ids;
    for (int i = 0; i < streams; ++i) ids.push_back(client.submit("GET", "/s" + std::to_string(i)));
    ASSERT_TRUE(client.run_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.reply(id).closed; });
    }));
    for (int i = 0; i < streams; ++i) {
        EXPECT_EQ(client.reply(ids[i]).status, 200);
        EXPECT_EQ(client.reply(ids[i]).body, "/s" + std::to_string(i));
    }
}

TEST(Http2Session, FailingSourceResetsOnlyItsStream)
{
    H2Server server([&](Request& req) -> asio::awaitable<Response> {
        if (req.path() == "/fails") co_return with_source(std::make_unique<PatternSource>(1 << 20, 1000, nullptr, 3000));
        co_return co_await routes(req);
    });
    H2Client client(server.port());
    auto failing = client.submit("GET", "/fails");
    auto sibling = client.submit("GET", "/text");
    ASSERT_TRUE(client.wait_closed(failing));
    ASSERT_TRUE(client.wait_closed(sibling));
    EXPECT_EQ(client.reply(failing).close_code, uint32_t(NGHTTP2_INTERNAL_ERROR));
    EXPECT_EQ(client.reply(failing).body, pattern(0, 3000));
    EXPECT_EQ(client.reply(sibling).status, 200);
    EXPECT_EQ(client.reply(sibling).body, "hello");
}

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
            if (req.path() == "/endless")
                co_return with_source(std::make_unique<PatternSource>(std::string::npos, 16384, &probe));
            co_return co_await routes(req);
        });
        auto client = std::make_unique<H2Client>(server.port());
        auto id = client->submit("GET", "/endless");
        ASSERT_TRUE(client->run_until([&] { return client->reply(id).body.size() >= 100000; }));
        // The client stops reading: the server may fill the client's window and socket buffers, no more.
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(probe.fetched.load(), std::size_t(16) << 20);
        EXPECT_TRUE(client->reply(id).body == pattern(0, client->reply(id).body.size()));

        if (c.disconnect) {
            client.reset();
            for (int i = 0; i < 500 && !probe.destroyed; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(probe.destroyed.load());
            continue;
        }
        client->reset(id);
        ASSERT_TRUE(client->run_until([&] { return probe.destroyed.load(); }));
        auto after = client->submit("GET", "/text");
        ASSERT_TRUE(client->wait_closed(after));
        EXPECT_EQ(client->reply(after).body, "hello");
    }
}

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
        ASSERT_TRUE(client->run_until([&] { return received.load() >= 100000; }));
        if (c.disconnect) client.reset();
        else client->reset(id);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (client) client->run_until([] { return false; }, 20ms);
            std::lock_guard lock(mutex);
            if (!failure.empty()) break;
        }
        std::lock_guard lock(mutex);
        EXPECT_EQ(failure, c.says);
    }
}

TEST(Http2Session, AnswerBeforeTheBodyEndsStopsTheUpload)
{
    H2Server server(routes);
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

struct BadRequestCase {
    const char* name;
    std::vector<Header> fields;
    uint32_t close_code;
};

TEST(Http2Session, BadRequestResetsOnlyItsStream)
{
    const std::vector<Header> plain = {{":method", "GET"}, {":path", "/text"}, {":scheme", "http"}};
    // Repeats of one HPACK-indexed field: a few kilobytes on the wire, over a mebibyte decoded.
    std::vector<Header> oversized = plain;
    for (int i = 0; i < 600; ++i) oversized.push_back({"x-filler", std::string(2000, 'f')});
    const BadRequestCase cases[] = {
        {"no :method", {{":path", "/text"}, {":scheme", "http"}}, NGHTTP2_PROTOCOL_ERROR},
        {"decoded head over the limit", oversized, NGHTTP2_INTERNAL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        H2Server server([&](Request& req) -> asio::awaitable<Response> {
            ++calls;
            co_return co_await routes(req);
        });
        H2Client client(server.port());
        auto bad = client.submit_raw(c.fields);
        auto good = client.submit("GET", "/text");
        ASSERT_TRUE(client.wait_closed(bad));
        ASSERT_TRUE(client.wait_closed(good));
        EXPECT_EQ(client.reply(bad).close_code, c.close_code);
        EXPECT_EQ(client.reply(good).body, "hello");
        EXPECT_EQ(calls.load(), 1);
    }
}

TEST(Http2Session, ExpectContinueIsAnsweredOnTheFirstRead)
{
    std::atomic<bool> reading{false};
    H2Server server([&](Request& req) -> asio::awaitable<Response> {
        co_await sleep_for(50ms);  // no interim answer before the handler asks for the body
        reading = true;
        auto all = co_await read_all(*req.body, 1 << 20);
        co_return Response::text(200, all ? *all : "(error)");
    });
    H2Client client(server.port());
    Upload upload{"payload", 0};
    auto id = client.submit("PUT", "/upload", {{"expect", "100-continue"}}, &upload);
    ASSERT_TRUE(client.run_until([&] { return !client.reply(id).interim.empty(); }));
    EXPECT_TRUE(reading.load());
    EXPECT_EQ(client.reply(id).interim, std::vector<int>{100});
    client.release(id, upload);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.reply(id).body, "payload");
}

// What a client session writes for one request with these fields, from the preface on.
std::string request_bytes(const std::vector<Header>& fields)
{
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 4 << 20);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new2(&session, cbs, nullptr, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<nghttp2_nv> nv;
    for (const auto& f : fields)
        nv.push_back({(uint8_t*)f.name.data(), (uint8_t*)f.value.data(), f.name.size(), f.value.size(),
                      NGHTTP2_NV_FLAG_NO_INDEX});
    nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    std::string out;  // the session writes the preface itself
    const uint8_t* data = nullptr;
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
    while (::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
    }
    ::close(fd);
    std::optional<uint32_t> code;
    for (std::size_t at = 0; at + 9 <= in.size();) {
        std::size_t length = (uint8_t(in[at]) << 16) | (uint8_t(in[at + 1]) << 8) | uint8_t(in[at + 2]);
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
    data_on_zero += std::string("\0\0\0\x04\0\0\0\0\0", 9);
    data_on_zero += std::string("\0\0\x01\0\0\0\0\0\0x", 10);
    // A head of unindexed fields long enough to need dozens of CONTINUATION frames.
    std::vector<Header> long_head = {{":method", "GET"}, {":path", "/"}, {":scheme", "http"}};
    for (int i = 0; i < 20; ++i) long_head.push_back({"x-filler-" + std::to_string(i), std::string(60000, 'f')});
    const struct {
        const char* name;
        std::string bytes;
        uint32_t code;
    } cases[] = {
        {"DATA on stream 0", data_on_zero, NGHTTP2_PROTOCOL_ERROR},
        {"CONTINUATION flood", request_bytes(long_head), NGHTTP2_ENHANCE_YOUR_CALM},
    };
    H2Server server(routes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto code = goaway_after(server.port(), c.bytes);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, c.code);
    }
}

}  // namespace
}  // namespace kovo
