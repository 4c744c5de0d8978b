#include "http/sessions.hpp"

#include "support/h2_client.hpp"
#include "support/h2_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kovo {
namespace {

using namespace std::chrono_literals;
using namespace kovo::testing;
namespace fs = std::filesystem;

// A constant with static storage, because /view hands out a view of these bytes rather than a copy
// in a string.
constexpr std::string_view static_page = "static bytes";

// Picks a response by path alone; the method and query play no part here. Each branch sets up one
// case of response framing, and /empty falls through to the default response, which the tests
// expect to be a 200 without a body.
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
        // The handler names a length but sends no body; the client must still see 1234, as a 304
        // describes the content it does not carry.
        res.headers.add("Content-Length", "1234");
    } else if (path == "/no-content") {
        res.status = 204;
        // A 204 has no content, so the session has to discard this body and send no content-length
        // either.
        res.body = std::string("dropped");
    } else if (path == "/throws") {
        // Leaves the coroutine by exception; the table below expects the session to turn it into
        // an empty 500 rather than drop the stream.
        throw std::runtime_error("handler bug");
    } else if (path == "/big") {
        res = with_source(std::make_unique<PatternSource>((6 << 20) + 123, 100000));
    } else if (path == "/hop-by-hop") {
        // HTTP/2 forbids these fields because they describe a single HTTP/1 connection. X-Custom
        // is added beside them to show that ordinary fields still get through.
        for (auto name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "TE"})
            res.headers.add(name, "x");
        res.headers.add("X-Custom", "Yes");
    } else if (path != "/empty") {
        res = Response::text(404, "Not found");
    }
    co_return res;
}

// The defaults mean failure: exit stays nonzero until curl has run, and status stays 0 when the
// head does not begin with an HTTP/2 status line.
struct CurlReply {
    int exit = -1;
    int status = 0;
    std::string head;
    std::string body;
};

// A file that cannot be opened yields an empty string, not an error, so callers check the exit
// status of the tool before trusting the content.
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
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array. A
    // fresh directory per call keeps the output of one run from being taken for that of another.
    char dir_template[] = "/tmp/h2-curl-XXXXXX";
    fs::path dir = ::mkdtemp(dir_template);
    std::string cmd = "timeout 60 curl -sS --http2-prior-knowledge -D " + (dir / "head").string() + " -o " +
                      (dir / "body").string() + " " + args;
    CurlReply out;
    // The args go through a shell unquoted, so they must need no escaping. The result is a wait
    // status, not the plain exit code; only a comparison with 0 is meaningful.
    out.exit = std::system(cmd.c_str());
    out.head = slurp(dir / "head");
    out.body = slurp(dir / "body");
    // An answer over HTTP/1.1 does not match this format and leaves status at 0, so each status
    // check also proves the protocol.
    std::sscanf(out.head.c_str(), "HTTP/2 %d", &out.status);
    fs::remove_all(dir);
    return out;
}

// Returns the value of the first line that starts with the name, compared with case, so pass it in
// lower case as HTTP/2 sends it. For "content-length: 5\r" the carriage return goes first, then 14
// + 2 characters are cut off, leaving "5".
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
    // The text "(absent)" is what head_field returns for a missing field, so a case can demand
    // that there is none.
    const char* content_length;
};

// HEAD must announce the same length as GET, 5 for "hello". An empty 200 and a 500 both say 0,
// while the 304 keeps the handler's own 1234 and the 204 names no length at all.
constexpr AnswerCase answer_cases[] = {
    {"", "/text", 200, "hello", "5"},
    {"--head", "/text", 200, nullptr, "5"},
    {"", "/view", 200, "static bytes", "12"},
    {"", "/empty", 200, "", "0"},
    {"", "/not-modified", 304, "", "1234"},
    {"", "/no-content", 204, "", "(absent)"},
    {"", "/throws", 500, "", "0"},
};

TEST(Http2Session, AnswersFramedLikeHttp1)
{
    H2Server server(routes);
    for (const auto& c : answer_cases) {
        SCOPED_TRACE(std::string(c.curl_args) + " " + c.path);
        auto got = curl(std::string(c.curl_args) + " " + server.url(c.path));
        // Stops the test at the first failed run, since the head and body of such a run say
        // nothing about the server.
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
    // The body comes from a source instead of a string, and the response is expected to go out
    // without a length; the end of the stream marks its end.
    EXPECT_EQ(head_field(got.head, "content-length"), "(absent)");
    // The size has to be settled first, because the next check builds its pattern from the
    // received size and would accept a truncated body.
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
            // Each read gives an error, a piece, or an empty piece that marks the end of the body.
            auto piece = co_await req.body->read();
            if (!piece) co_return Response::text(500, piece.error().message());
            if (piece->empty()) break;
            // Pieces may have any size, so each is compared with the pattern from the running
            // offset; a lost or swapped piece shows up as a mismatch.
            intact = intact && *piece == pattern(total, piece->size());
            total += piece->size();
            largest = std::max(largest.load(), piece->size());
            ++reads;
            // Makes the handler slower than the sender, so that data would pile up on the server
            // if the window did not stop it.
            co_await sleep_for(5ms);
        }
        co_return Response::text(intact ? 201 : 400, std::to_string(total));
    });
    char file_template[] = "/tmp/h2-upload-XXXXXX";
    int fd = ::mkstemp(file_template);
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // curl opens the file.
    std::ofstream(file_template, std::ios::binary) << pattern(0, size);
    auto got = curl("-T " + std::string(file_template) + " " + server.url("/upload"));
    fs::remove(file_template);
    ASSERT_EQ(got.exit, 0);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, std::to_string(size));
    // A slow reader holds the client back: nothing beyond the 1 MiB stream window piles up.
    EXPECT_LE(largest.load(), std::size_t(1) << 20);
    // Even with full 1 MiB pieces, 8 MiB would take 8 reads; more than that shows the body was not
    // handed over in a few large blocks.
    EXPECT_GT(reads.load(), 8u);
}

TEST(Http2Session, H2loadRequestsAllSucceed)
{
    H2Server server(routes);
    char out_template[] = "/tmp/h2-load-XXXXXX";
    int fd = ::mkstemp(out_template);
    ::close(fd);
    // Spreads 4000 requests over 4 connections with up to 50 streams open on each.
    std::string cmd = "timeout 60 h2load -n 4000 -c 4 -m 50 " + server.url("/text") + " > " + out_template;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string report = slurp(out_template);
    fs::remove(out_template);
    // The success count is looked up in the report, which is also printed on failure.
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
        // Copies single fields, as the test looks at them after the handler has returned and the
        // request is over.
        seen.method = req.method;
        seen.target = req.target;
        seen.headers = req.headers;
        seen.peer = req.peer;
        body = all ? *all : "(error)";
        co_return Response::text(200, "ok");
    });
    H2Client client(server.port());
    Upload upload{"request body"};
    // The upload is passed by address and stays in scope until wait_closed has returned.
    auto id = client.submit("POST", "/a/b?x=1", {{"x-test", "One"}, {"cookie", "a=1"}, {"cookie", "b=2"}}, &upload);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.reply(id).status, 200);

    // Declared after the server and client, so the lock is released before either is destroyed.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/a/b?x=1");
    ASSERT_TRUE(seen.headers.find("host"));
    EXPECT_EQ(*seen.headers.find("host"), "127.0.0.1");
    EXPECT_EQ(*seen.headers.find("x-test"), "One");
    // HTTP/2 lets a client split cookies over several fields; the handler must see them joined
    // with "; " as in HTTP/1.
    EXPECT_EQ(*seen.headers.find("cookie"), "a=1; b=2");
    // Pseudo-header fields belong in method and target and must not show up among the ordinary
    // ones.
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
    for (const auto& h : reply.headers) names.emplace_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"date", "x-custom", "content-length"}));
}

TEST(Http2Session, ServesManyStreamsOfOneConnectionAtOnce)
{
    constexpr int streams = 100;
    std::atomic<int> arrived{0};
    H2Server server([&](Request& req) -> asio::awaitable<Response> {
        // Every handler waits for all others: only concurrent streams get past this.
        ++arrived;
        // Gives up after 2000 waits of 2 ms, about 4 seconds, so a server that handles streams one
        // by one answers 503 instead of hanging.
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
        // The handler echoes the target, so a body delivered to the wrong stream is noticed.
        EXPECT_EQ(client.reply(ids[i]).body, "/s" + std::to_string(i));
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
    // The flag is set just before the body is read, so a 100 seen while it is still false would
    // have been sent too early.
    EXPECT_TRUE(reading.load());
    EXPECT_EQ(client.reply(id).interim, std::vector<int>{100});
    client.release(id, upload);
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.reply(id).body, "payload");
}

}  // namespace
}  // namespace kovo
