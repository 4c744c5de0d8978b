// GET, HEAD, PUT and PATCH through the endpoint, on a fresh content directory per test.
#include "webdav/endpoint.hpp"

#include "common/media_types.hpp"

#include "dav_fixture.hpp"
#include "support/injected_fault.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kovo::webdav {
namespace {

using kovo::testing::Collected;

// Whole seconds, because HTTP dates carry no fraction and the If-Range cases need an exact match.
constexpr std::int64_t modified = 1709294405;  // Fri, 01 Mar 2024 12:00:05 GMT

// Every byte differs, so a slice from the wrong offset shows.
std::string hundred_bytes()
{
    std::string s;
    // Byte n has the value 32 + n, so a wrong offset can be read off the content. From n = 96 on
    // the values are 128 to 131, outside ASCII, so the body also has to pass through as raw bytes.
    for (int i = 0; i < 100; ++i) s += char(32 + i);
    return s;
}

Headers headers_of(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    Headers headers;
    for (const auto& [name, value] : fields) headers.add(name, value);
    return headers;
}

using testing::closes;

// Files get a fixed modification time, so that the dates in the answers are known.
class TransferTest : public testing::DavFixture {
protected:
    // Hides the fixture's function of the same name, so that tests calling it with two arguments
    // get the fixed date. The qualified call inside is needed, as an unqualified one would call
    // this function again without end.
    void write_file(const std::string& name, const std::string& content, std::int64_t mtime = modified) const
    {
        DavFixture::write_file(name, content, mtime);
    }

    // The entity tag of the file as the file system has it now, quoted.
    std::string stat_tag(const std::string& name) const { return '"' + etag_of(name) + '"'; }
};

// ---- GET and HEAD ----

struct RangeCase {
    // One Range header sent against the 100-byte file, with the answer expected for it.
    std::string_view range;
    int status;
    const char* content_range;   // null: absent
    const char* content_length;  // null: absent
    // For 200 the slice is the whole file, and for 416 it is empty.
    std::size_t first, count;    // the body as a slice of the file
};

// Three outcomes are told apart. Parts that cannot be parsed, and suffixes longer than the file,
// are dropped, and if nothing is left the whole file is served with 200. A wrong or differently
// spelled unit also gives 200. A part that parses but starts at or past the end, runs backwards or
// asks for the last 0 bytes gives 416, even beside a good part.
constexpr RangeCase range_cases[] = {
    {"bytes=0-4", 206, "bytes 0-4/100", "5", 0, 5},
    {"bytes=90-200", 206, "bytes 90-99/100", "10", 90, 10},
    {"bytes=95-", 206, "bytes 95-99/100", "5", 95, 5},
    {"bytes=-10", 206, "bytes 90-99/100", "10", 90, 10},
    {"bytes=-500", 200, nullptr, "100", 0, 100},        // oversized suffix dropped
    {"bytes=-500,3-3", 206, "bytes 3-3/100", "1", 3, 1},  // ...and only that part
    {"bytes=x-3, 2-3", 206, "bytes 2-3/100", "2", 2, 2},  // unparsable part dropped
    {"bytes=abc", 200, nullptr, "100", 0, 100},
    {"items=0-4", 200, nullptr, "100", 0, 100},
    {"Bytes=0-4", 200, nullptr, "100", 0, 100},
    {"bytes=200-300", 416, "bytes */100", "0", 0, 0},
    {"bytes=100-", 416, "bytes */100", "0", 0, 0},
    {"bytes=5-2", 416, "bytes */100", "0", 0, 0},
    {"bytes=-0", 416, "bytes */100", "0", 0, 0},
    {"bytes=0-4,200-300", 416, "bytes */100", "0", 0, 0},  // one bad part spoils the request
};

TEST_F(TransferTest, ServesRangesOfAFile)
{
    const std::string content = hundred_bytes();
    write_file("hundred.txt", content);
    for (const auto& c : range_cases) {
        SCOPED_TRACE(std::string(c.range));
        // HEAD must give the same status and length headers as GET, 416 included; just the body is
        // missing.
        for (std::string method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            auto res = call(method, "/dav/hundred.txt", headers_of({{"Range", std::string(c.range)}}));
            EXPECT_EQ(res.status, c.status);
            auto range = res.header("Content-Range");
            // Presence is asserted first, so that a header that should be absent fails the test
            // instead of being skipped by the check below.
            ASSERT_EQ(range.has_value(), c.content_range != nullptr);
            if (range) {
                EXPECT_EQ(*range, c.content_range);
            }
            auto length = res.header("Content-Length");
            ASSERT_EQ(length.has_value(), c.content_length != nullptr);
            if (length) {
                EXPECT_EQ(*length, c.content_length);
            }
            EXPECT_EQ(res.body, method == "HEAD" ? "" : content.substr(c.first, c.count));
            EXPECT_EQ(*res.header("Accept-Ranges"), "bytes");
            // Even a 416 leaves the connection usable.
            EXPECT_FALSE(closes(res));
        }
    }
}

// Compares the tag with one computed from the file itself, and the date with its literal text, so
// a slip in date formatting shows here even if http_date shared it.
TEST_F(TransferTest, WholeFileCarriesValidatorsAndType)
{
    write_file("hundred.txt", hundred_bytes());
    auto res = call("GET", "/dav/hundred.txt");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, hundred_bytes());
    EXPECT_EQ(*res.header("etag"), stat_tag("hundred.txt"));
    EXPECT_EQ(*res.header("last-modified"), "Fri, 01 Mar 2024 12:00:05 GMT");
    EXPECT_EQ(*res.header("Content-Type"), media_type_for("hundred.txt"));
    EXPECT_EQ(*res.header("Content-Length"), "100");
}

TEST_F(TransferTest, SeveralRangesMakeAMultipartBodyInRequestOrder)
{
    const std::string content = hundred_bytes();
    write_file("hundred.txt", content);
    const std::string type(media_type_for("hundred.txt"));
    // Builds one part as the server writes it: plain newlines, a blank line before the data, and
    // both ends of the range inclusive, so part(5, 6) holds two bytes.
    auto part = [&](int first, int last) {
        return "\n--BOUNDARY\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
               "/100\nContent-Type: " + type + "\n\n" + content.substr(first, last - first + 1);
    };
    // Ranges are neither sorted, merged nor freed of duplicates: 5-6 is sent twice in the second
    // case. In the third, "98-" becomes 98-99 and "-3" becomes 97-99, which overlap and are both
    // sent in full.
    struct {
        std::string range, body;
    } cases[] = {
        {"bytes=0-1,5-6", part(0, 1) + part(5, 6) + "\n--BOUNDARY--\n"},
        {"bytes=5-6,0-1,5-6", part(5, 6) + part(0, 1) + part(5, 6) + "\n--BOUNDARY--\n"},
        {"bytes=98-,-3", part(98, 99) + part(97, 99) + "\n--BOUNDARY--\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto res = call("GET", "/dav/hundred.txt", headers_of({{"Range", c.range}}));
        EXPECT_EQ(res.status, 206);
        EXPECT_EQ(*res.header("Content-Type"), "multipart/byteranges; boundary=BOUNDARY");
        // A multipart answer announces no total length, and the range of each part stands inside
        // the body instead of in the headers.
        EXPECT_EQ(res.header("Content-Length"), std::nullopt);
        EXPECT_EQ(res.header("Content-Range"), std::nullopt);
        EXPECT_EQ(res.body, c.body);
    }
}

TEST_F(TransferTest, IfRangeDecidesWhetherRangesAreServed)
{
    write_file("hundred.txt", hundred_bytes());
    const std::string tag = stat_tag("hundred.txt");
    // A date has to equal the file's time exactly: one second later fails just as one second
    // earlier does. A failed or unreadable If-Range is no error; the Range header is ignored and
    // the whole file is sent.
    struct {
        std::string if_range;
        int status;
    } cases[] = {
        {kovo::http_date(modified), 206},
        {kovo::http_date(modified + 1), 200},
        {kovo::http_date(modified - 1), 200},
        {tag, 206},
        {"W/" + tag, 200},  // weak tags never match strongly
        {"\"other\"", 200},
        {"not a date", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_range);
        auto res = call("GET", "/dav/hundred.txt", headers_of({{"Range", "bytes=0-4"}, {"If-Range", c.if_range}}));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body.size(), c.status == 206 ? 5u : 100u);
    }
}

TEST_F(TransferTest, PreconditionStatusWinsOverRangesWithoutBody)
{
    write_file("hundred.txt", hundred_bytes());
    const std::string tag = stat_tag("hundred.txt");
    // A 304 announces the length of the file, 100, although it has no body. A 412 announces 0 to
    // GET.
    struct {
        std::string method, name, value;
        int status;
        std::string length;
    } cases[] = {
        {"GET", "if-none-match", tag, 304, "100"},
        {"HEAD", "if-none-match", tag, 304, "100"},
        {"GET", "if-modified-since", kovo::http_date(modified), 304, "100"},
        {"GET", "if-match", "\"other\"", 412, "0"},
        {"HEAD", "if-match", "\"other\"", 412, "100"},  // HEAD announces what GET would send
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.name);
        // An unsatisfiable range too: the precondition is decided first.
        auto res = call(c.method, "/dav/hundred.txt", headers_of({{c.name, c.value}, {"Range", "bytes=500-"}}));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(*res.header("Content-Length"), c.length);
        EXPECT_EQ(res.header("Content-Range"), std::nullopt);
        EXPECT_EQ(res.body, "");
        // The current tag is sent with 304 and 412 alike, so a client learns which version the
        // server has.
        EXPECT_EQ(*res.header("etag"), tag);
    }
}

TEST_F(TransferTest, CollectionsRedirectOrRefuse)
{
    // The space in the name checks that the Location is percent-encoded again, since a decoded
    // path would put a bare space into the header.
    std::filesystem::create_directories(at("a b/notes"));
    auto moved = call("GET", "/dav/a%20b/notes");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(*moved.header("Location"), "/dav/a%20b/notes/");
    EXPECT_EQ(*moved.header("Content-Length"), "0");
    EXPECT_EQ(moved.body, "");

    // With the trailing slash there is nowhere left to redirect to, so a GET of a collection is
    // refused, and the connection is closed with it.
    for (std::string target : {"/dav/a%20b/notes/", "/dav/"}) {
        SCOPED_TRACE(target);
        auto refused = call("GET", target);
        EXPECT_EQ(refused.status, 405);
        EXPECT_TRUE(closes(refused));
    }
}

TEST_F(TransferTest, SpecialAndIrregularResources)
{
    // Answered with an empty 200 although nothing of that name exists in the content directory.
    // The match is exact in method and path: HEAD, or the path without its final slash, is looked
    // up as a file and gives 404.
    auto remote = call("GET", "/dav/remote.php/webdav/");
    EXPECT_EQ(remote.status, 200);
    EXPECT_EQ(*remote.header("Content-Length"), "0");
    EXPECT_EQ(*remote.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(call("HEAD", "/dav/remote.php/webdav/").status, 404);  // only GET is special
    EXPECT_EQ(call("GET", "/dav/remote.php/webdav").status, 404);

    auto missing = call("GET", "/dav/missing.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(closes(missing));

    // A blocking open of a FIFO for reading waits until a writer appears, and here there is none.
    // The answer must therefore come without such an open. Unlike a collection, this 405 keeps the
    // connection.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    auto pipe = call("GET", "/dav/pipe");
    EXPECT_EQ(pipe.status, 405);
    EXPECT_FALSE(closes(pipe));

    // An empty file is served normally, but has no first byte, so even "bytes=0-" starts at its
    // end and gives 416.
    write_file("empty.txt", "");
    auto empty = call("GET", "/dav/empty.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(*empty.header("Content-Length"), "0");
    EXPECT_EQ(call("GET", "/dav/empty.txt", headers_of({{"Range", "bytes=0-"}})).status, 416);
}

// The body arrives in bounded pieces and adds up to the file, across read and piece boundaries.
TEST_F(TransferTest, LargeFileStreamsInBoundedPieces)
{
    std::string content(20 * 1024 * 1024 + 123, '\0');
    // The pattern repeats every 251 bytes. As 251 is prime and divides no power of two, a block of
    // such a size that is lost, repeated or misplaced changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7919 % 251);
    write_file("big.bin", content);
    struct {
        std::string range;
        std::size_t first, count;
    } cases[] = {{"", 0, content.size()}, {"bytes=16000-", 16000, content.size() - 16000}};
    // The second case starts at 16000, which is not a multiple of 4096, so the reads begin away
    // from a page boundary.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto [body, largest] = kovo::testing::run([&]() -> asio::awaitable<std::pair<std::string, std::size_t>> {
            kovo::testing::PiecesBody none;
            Request req{"GET", "/dav/big.bin", c.range.empty() ? Headers{} : headers_of({{"Range", c.range}}),
                        std::nullopt, &none};
            Response res = co_await kovo::testing::answered(endpoint_->handle(req));
            // A reference into res, which therefore has to stay alive until the loop has drained
            // the source.
            auto& source = *std::get<std::unique_ptr<BodySource>>(res.body);
            std::string all;
            std::size_t largest = 0;
            for (;;) {
                auto piece = co_await source.next();
                // An empty piece marks the end of the body, an error breaks it off. Either way the
                // comparison of the whole content below shows whether anything is missing.
                if (!piece || piece->empty()) break;
                largest = std::max(largest, piece->size());
                all.append(*piece);
            }
            co_return std::pair{std::move(all), largest};
        }());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, some 20 MiB
        // each, on failure.
        EXPECT_TRUE(body == content.substr(c.first, c.count)) << "body differs, size " << body.size();
        // With at most 512 KiB to a piece, the whole file takes at least 41 pieces, so it cannot
        // have been sent from one buffer.
        EXPECT_LE(largest, 512u * 1024);
    }
}

// ---- PUT and PATCH ----

TEST_F(TransferTest, PutCreatesThenReplaces)
{
    // 201 for a new file, 204 once it exists. The tag in each answer must be that of the file now
    // on disk, so a client can use it in its next precondition.
    auto created = call("PUT", "/dav/new.txt", headers_of({{"Content-Length", "5"}}), {"hel", "lo"});
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(*created.header("Content-Length"), "0");
    EXPECT_EQ(*created.header("etag"), stat_tag("new.txt"));
    EXPECT_TRUE(created.header("last-modified"));
    EXPECT_EQ(read_file("new.txt"), "hello");

    auto replaced = call("PUT", "/dav/new.txt", {}, {"hi"});  // unknown length: whatever arrives
    EXPECT_EQ(replaced.status, 204);
    EXPECT_FALSE(closes(replaced));
    EXPECT_EQ(*replaced.header("etag"), stat_tag("new.txt"));
    EXPECT_NE(*replaced.header("etag"), *created.header("etag"));
    // The shorter body replaces the file as a whole. Writing over the old bytes would have left
    // "hillo".
    EXPECT_EQ(read_file("new.txt"), "hi");
}

TEST_F(TransferTest, PutWritesAContentRangeInPlace)
{
    write_file("f.txt", "0123456789abcdefghij");
    // Both ends are inclusive, so 10-14 takes the five bytes "VWXYZ" in place of "abcde", and the
    // rest of the file stays.
    auto res = call("PUT", "/dav/f.txt", headers_of({{"Content-Range", "bytes 10-14/*"}}), {"VWXYZ"});
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(read_file("f.txt"), "0123456789VWXYZfghij");

    // The file is 20 bytes long and the write starts at 22. It grows to 24 bytes, the end of what
    // was written, not to the 30 given as the total.
    res = call("PUT", "/dav/f.txt", headers_of({{"Content-Range", "bytes 22-23/30"}, {"Content-Length", "2"}}),
               {"!!"});
    EXPECT_EQ(res.status, 204);
    // The length is passed explicitly, as the string would otherwise end at the first zero byte.
    EXPECT_EQ(read_file("f.txt"), std::string("0123456789VWXYZfghij\0\0!!", 24));  // the gap reads as zeros
}

TEST_F(TransferTest, PatchWritesTheUpdateRange)
{
    // All start from ten bytes. "bytes=-3" starts at 10 - 3 = 7, and "bytes=8-" writes three bytes
    // from 8 on and so extends the file to 11. "bytes=-0" starts at the end and works like append,
    // whereas a GET with that range is refused.
    struct {
        std::string range, body, result;
    } cases[] = {
        {"append", "XYZ", "0123456789XYZ"},
        {"bytes=-3", "XYZ", "0123456XYZ"},
        {"bytes=2-4", "XYZ", "01XYZ56789"},
        {"bytes=8-", "XYZ", "01234567XYZ"},
        {"bytes=-0", "XY", "0123456789XY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // Written anew for each case, because PATCH changes the file in place and the next case
        // expects ten bytes again.
        write_file("f.txt", "0123456789");
        auto res = call("PATCH", "/dav/f.txt",
                        headers_of({{"Content-Type", "application/x-sabredav-partialupdate"},
                                    {"Content-Length", std::to_string(c.body.size())},
                                    {"x-update-range", c.range}}),
                        {c.body});
        EXPECT_EQ(res.status, 204);
        EXPECT_EQ(*res.header("etag"), stat_tag("f.txt"));
        EXPECT_EQ(read_file("f.txt"), c.result);
    }
}

struct RefusalCase {
    const char* what;
    std::string method;
    // A list of pairs, not a map: one case sends Content-Length twice with different values.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> body;
    int status;
};

// Must stay above refusal_cases, whose entries copy it. Both are set up at run time, in the order
// in which they are defined.
const std::string partial = "application/x-sabredav-partialupdate";

// Each case sends a request that is wrong in one respect. For PATCH a wrong or missing type gives
// 415, a missing or contradictory length 411, an unreadable range 400, and a range that does not
// fit the body or the ten-byte file 416. A suffix of 11, for example, would start one byte before
// the file does. A PUT whose body is shorter or longer than announced gets 400.
const RefusalCase refusal_cases[] = {
    {"patch as text", "PATCH", {{"Content-Type", "text/plain"}, {"Content-Length", "1"}, {"x-update-range", "append"}},
     {"x"}, 415},
    {"patch without type", "PATCH", {{"Content-Length", "1"}, {"x-update-range", "append"}}, {"x"}, 415},
    {"patch type with parameter", "PATCH",
     {{"Content-Type", partial + "; charset=utf-8"}, {"Content-Length", "1"}, {"x-update-range", "append"}}, {"x"},
     415},
    {"patch without length", "PATCH", {{"Content-Type", partial}, {"x-update-range", "append"}}, {"x"}, 411},
    {"patch with disagreeing lengths", "PATCH",
     {{"Content-Type", partial}, {"Content-Length", "1"}, {"Content-Length", "2"}, {"x-update-range", "append"}},
     {"x"}, 411},
    {"patch without range", "PATCH", {{"Content-Type", partial}, {"Content-Length", "1"}}, {"x"}, 400},
    {"patch with malformed range", "PATCH",
     {{"Content-Type", partial}, {"Content-Length", "1"}, {"x-update-range", "bytes=a-b"}}, {"x"}, 400},
    {"patch range longer than body", "PATCH",
     {{"Content-Type", partial}, {"Content-Length", "5"}, {"x-update-range", "bytes=0-1"}}, {"12345"}, 416},
    {"patch range backwards", "PATCH",
     {{"Content-Type", partial}, {"Content-Length", "1"}, {"x-update-range", "bytes=3-2"}}, {"x"}, 416},
    {"patch suffix past start", "PATCH",
     {{"Content-Type", partial}, {"Content-Length", "1"}, {"x-update-range", "bytes=-11"}}, {"x"}, 416},
    {"put range of other unit", "PUT", {{"Content-Range", "items 0-1/*"}}, {"xy"}, 400},
    {"put range backwards", "PUT", {{"Content-Range", "bytes 5-3/*"}}, {"xy"}, 400},
    {"put range without total", "PUT", {{"Content-Range", "bytes 0-1"}}, {"xy"}, 400},
    {"put range unlike length", "PUT", {{"Content-Range", "bytes 0-9/*"}, {"Content-Length", "2"}}, {"xy"}, 416},
    // 2^64 bytes: a length computed as last - first + 1 would wrap to 0 and match the empty body.
    {"put range of 2^64 bytes", "PUT", {{"Content-Range", "bytes 0-18446744073709551615/*"}, {"Content-Length", "0"}},
     {}, 416},
    {"put range of 2^64 bytes, length unknown", "PUT", {{"Content-Range", "bytes 0-18446744073709551615/*"}}, {}, 400},
    {"patch span of 2^64 bytes", "PATCH",
     {{"Content-Type", partial}, {"Content-Length", "0"}, {"x-update-range", "bytes=0-18446744073709551615"}}, {},
     416},
    {"put if-none-match *", "PUT", {{"if-none-match", "*"}}, {"xy"}, 412},
    {"put if-match other", "PUT", {{"if-match", "\"other\""}}, {"xy"}, 412},
    {"put shorter than length", "PUT", {{"Content-Length", "10"}}, {"short"}, 400},
    {"put longer than length", "PUT", {{"Content-Length", "2"}}, {"x", "yz"}, 400},
    {"put unlike expected length", "PUT", {{"Content-Length", "2"}, {"X-Expected-Entity-Length", "3"}}, {"xy"}, 400},
};

// Every refusal closes the connection and leaves the file as it was.
TEST_F(TransferTest, RefusalsCloseAndKeepTheFile)
{
    for (const auto& c : refusal_cases) {
        SCOPED_TRACE(c.what);
        // Restored before each case, so a refusal that did damage the file is reported for that
        // case alone.
        write_file("f.txt", "0123456789");
        Headers headers;
        for (const auto& [name, value] : c.headers) headers.add(name, value);
        auto res = call(c.method, "/dav/f.txt", headers, c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_TRUE(closes(res));
        EXPECT_EQ(read_file("f.txt"), "0123456789");
    }
}

TEST_F(TransferTest, FailedWritesLeaveOldContent)
{
    write_file("f.txt", "0123456789");
    auto broken = kovo::testing::run([&]() -> asio::awaitable<int> {
        // The body yields two pieces and then an error, as when the client's connection drops. The
        // seven bytes received must not show up in the file.
        kovo::testing::PiecesBody body({"par", "tial"}, std::make_error_code(std::errc::connection_reset));
        Request req{"PUT", "/dav/f.txt", {}, std::nullopt, &body};
        Response res = co_await kovo::testing::answered(endpoint_->handle(req));
        co_return res.status;
    }());
    EXPECT_EQ(broken, 502);
    EXPECT_EQ(read_file("f.txt"), "0123456789");

    // In place, a body past its range is refused before the excess reaches the file.
    auto longer = call("PATCH", "/dav/f.txt",
                       headers_of({{"Content-Type", partial}, {"Content-Length", "2"}, {"x-update-range", "bytes=0-1"}}),
                       {"AB", "CD"});
    EXPECT_EQ(longer.status, 400);
    // "AB" lay within the range 0-1 and stays written, since an in-place write is not undone. Only
    // "CD" is kept out. A whole-file PUT, by contrast, leaves the old content untouched.
    EXPECT_EQ(read_file("f.txt"), "AB23456789");

    // If-Match with * demands that the file exist. It does not, so the PUT is refused and must not
    // create it either.
    EXPECT_EQ(call("PUT", "/dav/gone.txt", headers_of({{"if-match", "*"}}), {"x"}).status, 412);
    EXPECT_FALSE(std::filesystem::exists(at("gone.txt")));
    EXPECT_EQ(call("PUT", "/dav/no/such/dir.txt", {}, {"x"}).status, 404);
}

// A write that fails halfway (here: past the file-size limit) is reported, and the old file stays.
TEST_F(TransferTest, WriteFailureMidBodyKeepsOldContent)
{
    write_file("f.txt", "0123456789");
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG instead, and that is the error the server has to report.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // 1 MiB, against a body of 48 * 64 KiB = 3 MiB, so the failure comes with part of the body
    // already written. Lowering just the soft limit allows it to be raised again afterwards
    // without privileges.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> pieces(48, std::string(64 * 1024, 'z'));
    auto res = call("PUT", "/dav/f.txt", headers_of({{"Content-Length", std::to_string(48 * 64 * 1024)}}), pieces);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler belong to the whole process, so both are put back before the checks, which
    // may themselves write output.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(res.status, 413);
    EXPECT_TRUE(closes(res));
    EXPECT_EQ(read_file("f.txt"), "0123456789");
}

// A storage call failing at any step of a PUT answers by the error's class and keeps what was there.
TEST_F(TransferTest, StorageFailureAtAnyStepOfAPutKeepsTheOldFile)
{
    using kovo::testing::Call;
    // EIO gives 500, EFBIG 413, ENOSPC and EDQUOT 507, and EACCES 403. Of these cases only the
    // failed rename keeps the connection open.
    const struct {
        const char* target;
        Call call;
        int nth, error;
        int status;
        bool closing;
    } cases[] = {
        {"/dav/f.txt", Call::write, 3, EIO, 500, true},       {"/dav/f.txt", Call::write, 1, EFBIG, 413, true},
        {"/dav/f.txt", Call::sync, 1, ENOSPC, 507, true},     {"/dav/f.txt", Call::rename, 1, EACCES, 403, false},
        {"/dav/new.txt", Call::write, 2, EDQUOT, 507, true},  {"/dav/new.txt", Call::sync, 1, EIO, 500, true},
    };
    write_file("f.txt", "0123456789");
    // One write per piece makes nth meaningful: with four pieces, the third write falls in the
    // middle of the body.
    std::vector<std::string> pieces(4, std::string(256 * 1024, 'z'));  // a write each
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.nth) + ": " + std::strerror(c.error));
        // Each case has its own failure, in place before the PUT begins.
        kovo::testing::InjectedFault fault(c.call, c.nth, c.error);
        auto res = call("PUT", c.target, {}, pieces);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(closes(res), c.closing);
        EXPECT_EQ(read_file("f.txt"), "0123456789");
        // Checked after the f.txt cases too. As no case may leave new.txt behind, the later ones
        // really do start without it.
        EXPECT_FALSE(std::filesystem::exists(at("new.txt")));
    }
}

// Another writer changes the file while a PUT's body arrives: a PUT whose precondition held when it was
// sent but no longer holds when its file would replace the old one is refused, and the other writer's
// version stays. Bodies above 64 KiB are streamed, smaller ones written at once.
TEST_F(TransferTest, PutRefusesAChangeThatLandedWhileItsBodyArrived)
{
    const std::string theirs = "the other writer's version";
    struct Case {
        const char* what;
        // The tag exists only once the file has been written, so the table holds placeholders that
        // the loop fills in.
        const char* field;  // with "$tag" for the file's tag and "$date" for its date when the PUT was sent
        const char* value;
        bool existed;
        // One piece is exactly 64 KiB and is written at once, while four make 256 KiB and are
        // streamed.
        std::size_t pieces;  // of 64 KiB
        int status;          // 412, or what a PUT without a precondition gets
    };
    const Case cases[] = {
        {"if-match, streamed", "If-Match", "$tag", true, 4, 412},
        {"if-match, at once", "If-Match", "$tag", true, 1, 412},
        {"if-unmodified-since, streamed", "If-Unmodified-Since", "$date", true, 4, 412},
        {"if-none-match *, streamed", "If-None-Match", "*", false, 4, 412},
        {"if-none-match *, at once", "If-None-Match", "*", false, 1, 412},
        {"no precondition, streamed", nullptr, nullptr, true, 4, 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(at("f.txt"));
        // Dated 100 seconds before the other writer's version. HTTP dates count in whole seconds,
        // so two writes within the same second would look alike to If-Unmodified-Since.
        if (c.existed) write_file("f.txt", "old", modified - 100);
        Headers headers;
        headers.add("Content-Length", std::to_string(c.pieces * 64 * 1024));
        if (c.field) {
            std::string value = c.value;
            if (value == "$tag") value = stat_tag("f.txt");
            if (value == "$date") value = kovo::http_date(modified - 100);
            headers.add(c.field, value);
        }
        kovo::testing::PiecesBody body(std::vector<std::string>(c.pieces, std::string(64 * 1024, 'm')));
        // Runs just before the last piece is delivered; with a single piece that is before the
        // first. The precondition still held when the request was sent, so a 412 can only come
        // from a check made after the body has arrived.
        body.before_piece(c.pieces - 1, [&] { write_file("f.txt", theirs); });
        auto res = call("PUT", "/dav/f.txt", headers, body);
        EXPECT_EQ(res.status, c.status);
        if (c.status == 412) {
            EXPECT_TRUE(closes(res));
            EXPECT_EQ(read_file("f.txt"), theirs);
        }
        // f.txt must be the one entry left, so a refused PUT has to remove any temporary file it
        // made in this directory.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // nothing left beside it
    }
}

// A file read that fails mid-body ends the body there: what was sent is the file's own start, never a
// piece of something else under the length announced.
TEST_F(TransferTest, ReadFailureMidBodyCutsTheBodyShort)
{
    std::string content(1 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7919 % 251);
    write_file("big.bin", content);
    // The twentieth read fails, which must be late enough for some content to be sent and early
    // enough for some to be missing. The checks on the body size below confirm both.
    kovo::testing::InjectedFault fault(kovo::testing::Call::read, 20, EIO);  // past the first piece
    kovo::testing::PiecesBody none;
    auto res = kovo::testing::call(handler_, "GET", "/dav/big.bin", {}, none, true);
    // The status was sent before the read failed and can no longer change, so the failure shows
    // only as the error that ends the body.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body_error, std::error_code(EIO, std::system_category()));
    EXPECT_GT(res.body.size(), 0u);
    EXPECT_LT(res.body.size(), content.size());
    EXPECT_TRUE(res.body == content.substr(0, res.body.size()));
}

TEST_F(TransferTest, LargePutStreamsIntoTheFile)
{
    std::vector<std::string> pieces;
    std::string content;
    for (int i = 0; i < 320; ++i) {
        // 320 pieces of 64 KiB make 20 MiB. Neighbouring pieces hold different letters, so a piece
        // lost or swapped with the next one alters the result.
        pieces.emplace_back(64 * 1024, char('a' + i % 26));
        content += pieces.back();
    }
    auto res = call("PUT", "/dav/big.bin", headers_of({{"Content-Length", std::to_string(content.size())}}), pieces);
    EXPECT_EQ(res.status, 201);
    EXPECT_TRUE(read_file("big.bin") == content);
}

}  // namespace
}  // namespace kovo::webdav
