/*
 * Sends whole requests through an Endpoint and checks what it answers before and around its method
 * handlers: refusals by method, path and body, broken or throwing bodies, and the extra headers
 * for Microsoft clients. Each request goes through the fixture's call, and expect_error_answer
 * checks the status, the empty body and whether the connection closes. The last two tests need no
 * directory, as they call error_answer and is_microsoft_client directly.
 */
#include "webdav/endpoint.hpp"

#include "dav_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kovo::webdav {
namespace {

using kovo::testing::Collected;

constexpr std::string_view ms_agent = "Microsoft-WebDAV-MiniRedir/10.0.19045";

using testing::expect_error_answer;

// An endpoint on a fresh content directory holding one file, "a.txt".
class EndpointTest : public testing::DavFixture {
protected:
    void SetUp() override
    {
        DavFixture::SetUp();
        write_file("a.txt", "alpha");
    }
};

// The rows fix the order of the checks: an unknown method gives 501 even with a bad path, then
// comes the path, then the body. /dav/.. resolves to a place outside /dav and gives 502, while
// /dav/../../x climbs above the root and gives 403. The 413 and 415 answers leave the connection
// open.
TEST_F(EndpointTest, RefusesBeforeDispatch)
{
    // Above the body limit of 65536 bytes. The row with 40000 and 30000 bytes shows that the limit
    // applies to the sum of the pieces, as neither is too big alone.
    const std::string big(70000, 'x');
    const struct {
        const char* method;
        const char* target;
        std::vector<std::string> body;
        int status;
        bool closing;
    } cases[] = {
        {"POST", "/dav/x", {}, 501, true},
        {"TRACE", "/dav/x", {}, 501, true},
        {"get", "/dav/a.txt", {}, 501, true},  // method names keep their letter case
        {"OPTIONS", "/dav/x", {}, 501, true},
        {"REPORT", "/dav/", {}, 501, true},
        {"MKCALENDAR", "/dav/cal/", {}, 501, true},
        {"MKADDRESSBOOK", "/dav/book/", {"<x/>"}, 501, true},
        {"POST", "/dav/..", {}, 501, true},  // the method is checked first
        {"REPORT", "/dav/..", {}, 502, true},  // recognised methods pass the path step first
        {"REPORT", "/dav/", {big}, 413, false},
        {"GET", "/dav/..", {}, 502, true},
        {"GET", "/dav/%2E%2E/x", {}, 502, true},
        {"GET", "/davx", {}, 502, true},
        {"GET", "/dav/a%2Fb", {}, 400, true},
        {"GET", "/dav/a%00b", {}, 400, true},
        {"GET", "/dav/\xC3\xBC", {}, 400, true},
        {"GET", "/dav/../../x", {}, 403, true},
        {"DELETE", "/dav/x", {"a body"}, 415, false},
        {"MKCOL", "/dav/x/", {"<x/>"}, 415, false},
        {"HEAD", "/dav/a.txt", {"a"}, 415, false},
        {"DELETE", "/dav/x", {big}, 413, false},
        {"PROPFIND", "/dav", {big}, 413, false},
        {"PROPFIND", "/dav", {std::string(40000, ' '), std::string(30000, ' ')}, 413, false},
        {"LOCK", "/dav/a.txt", {big}, 413, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        expect_error_answer(call(c.method, c.target, {}, c.body), c.status, c.closing);
    }
}

TEST_F(EndpointTest, BodyAtTheLimitIsRead)
{
    // Exactly at the limit. Only 413 is ruled out, since blank text may well be refused for other
    // reasons.
    auto got = call("PROPFIND", "/dav/", {}, {std::string(65536, ' ')});
    EXPECT_NE(got.status, 413);
}

TEST_F(EndpointTest, PathDavIsTheContentDirectory)
{
    Headers headers;
    headers.add("Depth", "0");
    for (std::string_view target : {"/dav", "/dav/"}) {
        SCOPED_TRACE(std::string(target));
        auto got = call("PROPFIND", std::string(target), headers);
        EXPECT_EQ(got.status, 207);
        // The angle brackets make this match the complete text of an element, so both targets must
        // be reported as /dav/ with the final slash.
        EXPECT_NE(got.body.find(">/dav/<"), std::string::npos) << got.body;
    }
}

TEST_F(EndpointTest, BrokenBodyIsAnIoError)
{
    // The reader is given one piece of text and an error, so the body breaks off instead of
    // ending.
    kovo::testing::PiecesBody reader({"<?xml"}, std::make_error_code(std::errc::connection_reset));
    expect_error_answer(call("PROPFIND", "/dav/", {}, reader), 502, true);
}

// A bug that throws below the endpoint still gets an answer.
class ThrowingBody : public BodyReader {
public:
    asio::awaitable<Result<std::string_view, std::error_code>> read() override
    {
        throw std::runtime_error("bug");
        // Never reached, but it makes the function a coroutine. Without it the exception would
        // leave the call to read() itself and not the awaiting of its result.
        co_return std::string_view();
    }
};

// PROPFIND is used because its body gets read, which is what sets off the exception.
TEST_F(EndpointTest, EscapingExceptionBecomesClosing500)
{
    ThrowingBody reader;
    expect_error_answer(call("PROPFIND", "/dav/", {}, reader), 500, true);
}

TEST_F(EndpointTest, MicrosoftClientsGetCacheHeadersOnlyOn404)
{
    Headers microsoft;
    microsoft.add("User-Agent", std::string(ms_agent));
    Headers other;
    other.add("User-Agent", "curl/8.0");

    auto missing = call("GET", "/dav/missing.txt", microsoft);
    expect_error_answer(missing, 404, false);
    // Fatal, because the next line dereferences the header.
    ASSERT_TRUE(missing.header("Cache-Control"));
    EXPECT_EQ(*missing.header("Cache-Control"), "no-store, no-cache, must-revalidate");

    auto plain = call("GET", "/dav/missing.txt", other);
    expect_error_answer(plain, 404, false);
    EXPECT_FALSE(plain.header("Cache-Control"));

    // The same client gets no cache headers here, so the status matters as well as the user agent.
    auto forbidden = call("GET", "/dav/../../x", microsoft);
    expect_error_answer(forbidden, 403, true);
    EXPECT_FALSE(forbidden.header("Cache-Control"));
    EXPECT_FALSE(forbidden.header("pragma"));
}

// Compares the complete header list, so an extra header, a different order or a change in the
// letter case of a name fails the test. The cache headers need both a 404 and a Microsoft client,
// and connection: close comes last.
TEST(ErrorAnswer, HeadersInOrder)
{
    const struct {
        HttpError error;
        bool microsoft;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {{404, false},
         true,
         {{"Cache-Control", "no-store, no-cache, must-revalidate"},
          {"pragma", "no-cache"},
          {"Expires", "0"},
          {"Vary", "*"},
          {"Content-Length", "0"}}},
        {{404, true},
         true,
         {{"Cache-Control", "no-store, no-cache, must-revalidate"},
          {"pragma", "no-cache"},
          {"Expires", "0"},
          {"Vary", "*"},
          {"Content-Length", "0"},
          {"connection", "close"}}},
        {{404, false}, false, {{"Content-Length", "0"}}},
        {{403, false}, true, {{"Content-Length", "0"}}},
        {{502, true}, true, {{"Content-Length", "0"}, {"connection", "close"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.error.status) + (c.microsoft ? " microsoft" : ""));
        Response res = error_answer(c.error, c.microsoft);
        EXPECT_EQ(res.status, c.error.status);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& h : res.headers) got.emplace_back(h.name, h.value);
        EXPECT_EQ(got, c.headers);
        // Null if the body variant holds something other than a string, so the check must come
        // before the dereference.
        auto* body = std::get_if<std::string>(&res.body);
        ASSERT_TRUE(body);
        EXPECT_TRUE(body->empty());
    }
}

// The name has to match in letter case, and a byte outside visible ASCII spoils the whole value,
// though a tab is accepted. With curl/8.0 first and Microsoft-WebDAV second the answer is no,
// because a later User-Agent field isn't considered.
TEST(MicrosoftClient, FirstVisibleAsciiUserAgentNamingMicrosoft)
{
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{std::string(ms_agent)}, true},
        {{"Microsoft Office Word 2014"}, true},
        {{"x\tMicrosoft"}, true},
        {{"microsoft-webdav"}, false},
        {{"Microsoft-WebDAV \xC3\xBC"}, false},
        {{"Microsoft\x01"}, false},
        {{"curl/8.0", "Microsoft-WebDAV"}, false},
        {{}, false},
    };
    for (const auto& [agents, expected] : cases) {
        Headers headers;
        for (const auto& a : agents) headers.add("user-agent", a);
        // front() on an empty list would be undefined, hence the separate label for the case
        // without agents.
        EXPECT_EQ(is_microsoft_client(headers), expected) << (agents.empty() ? "(none)" : agents.front());
    }
}

}  // namespace
}  // namespace kovo::webdav
