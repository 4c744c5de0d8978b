/*
 * Checks that compressed assets inflate to the right bytes, that each is inflated once and then
 * shared, and that the handlers map request targets to them. The embedded files are compared with
 * their sources through the build's manifest. A second table, built from streams compressed here,
 * covers broken entries and racing first uses, which the embedded set cannot provide on demand.
 * Sharing is proved by comparing data pointers, not just contents. The handler tests run a target
 * through a handler and compare status, body and headers with a case.
 */
#include "assets/asset_table.hpp"

#include "assets/handlers.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using kovo::AssetTable;
using kovo::StoredAsset;

// Compresses in a single deflate call, so the buffer must hold the whole result; compressBound
// plus some slack sees to that, and total_out then trims it. The negative window size, -15, asks
// zlib for raw deflate data without header or checksum.
std::string deflate_raw(const std::string& bytes)
{
    uLongf size = compressBound(bytes.size()) + 64;
    std::string out(size, '\0');
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// name → source file of every embedded file, as the build listed them.
std::map<std::string, std::string> manifest()
{
    std::map<std::string, std::string> files;
    std::istringstream lines(read_file(KOVO_ASSET_MANIFEST));
    std::string name, path;
    while (std::getline(lines, name, '\t') && std::getline(lines, path)) files[name] = path;
    return files;
}

TEST(EmbeddedFiles, EveryFileInflatesToItsSource)
{
    auto files = manifest();
    ASSERT_GE(files.size(), 5u);
    auto stored = kovo::embedded_files();
    // With equal counts, finding every manifest name below also means that no stored entry is left
    // unchecked.
    ASSERT_EQ(stored.size(), files.size());
    // Strictly less, so this rules out duplicate names as well as wrong order.
    for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_LT(stored[i - 1].name, stored[i].name);
    for (const auto& [name, path] : files) {
        SCOPED_TRACE(name);
        auto bytes = kovo::embedded_assets().content(name);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, read_file(path));
    }
}

// Entries made here, so the test controls which are fresh and which are broken.
class OwnTable : public ::testing::Test {
protected:
    // Large enough that a second inflation racing the first would be seen; made once for all tests.
    static inline const std::string big = [] {
        std::string text;
        // The multiplication scatters the numbers (0, 7919, 5831, ...) so the text is not one
        // repeated line. At 2 MiB the loop makes about 212,000 lines and the product stays near
        // 1.7 billion, within int; a text of 3 MiB would overflow it.
        for (int i = 0; text.size() < (2u << 20); ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
        return text;
    }();
    static inline const std::string big_stored = deflate_raw(big);
    // Members are initialised in the order they are declared, so the streams must come before
    // files, and files before table.
    std::string small_stored = deflate_raw("hello");
    std::string empty_stored = deflate_raw("");
    std::string truncated = small_stored.substr(0, small_stored.size() - 2);
    std::string trailing = small_stored + "x";
    std::string wrapped = [] {  // a zlib stream, header and checksum included: not raw
        std::string out(64, '\0');
        uLongf size = out.size();
        compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>("hello"), 5);
        out.resize(size);
        return out;
    }();
    // Entries are listed in ascending name order, the order the embedded files are also held to.
    std::vector<StoredAsset> files{
        {"big.txt", big_stored, big.size()},
        {"empty.txt", empty_stored, 0},
        {"long.txt", small_stored, 6},  // announces more than the stream holds
        {"small.txt", small_stored, 5},
        {"trailing.txt", trailing, 5},
        {"truncated.txt", truncated, 5},
        {"wrapped.txt", wrapped, 5},
    };
    AssetTable table{files};
};

TEST_F(OwnTable, LooksUpExactNamesOnly)
{
    EXPECT_EQ(table.content("small.txt"), "hello");
    EXPECT_EQ(table.content("empty.txt"), "");
    // Near misses: other case, a prefix, a trailing space, a leading slash, the empty name and one
    // that sorts after every entry.
    for (std::string_view name : {"Small.txt", "small.tx", "small.txt ", "/small.txt", "", "zzz"}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(table.content(name));
        EXPECT_FALSE(table.contains(name));
    }
}

TEST_F(OwnTable, BrokenStreamThrowsEachTimeAndSparesTheOthers)
{
    for (std::string_view name : {"truncated.txt", "trailing.txt", "wrapped.txt", "long.txt"}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_THROW(table.content(name), std::runtime_error);
        EXPECT_THROW(table.content(name), std::runtime_error);  // not marked as inflated
    }
    EXPECT_EQ(table.content("small.txt"), "hello");
}

TEST_F(OwnTable, ConcurrentFirstUsesShareOneInflation)
{
    constexpr int users = 16;
    std::latch start(users);
    std::vector<std::string_view> seen(users);
    std::vector<std::thread> threads;
    for (int i = 0; i < users; ++i)
        threads.emplace_back([&, i] {
            // Holds every thread until all 16 have arrived, so that their first lookups overlap.
            // Without it the first thread could finish before the others start.
            start.arrive_and_wait();
            seen[i] = *table.content("big.txt");
        });
    for (auto& t : threads) t.join();
    for (auto view : seen) {
        // Equal addresses show that all threads got the same buffer, so comparing the contents
        // once, after the loop, is enough.
        EXPECT_EQ(view.data(), seen[0].data());
        EXPECT_EQ(view.size(), big.size());
    }
    EXPECT_TRUE(seen[0] == big);
    EXPECT_EQ(table.content("big.txt")->data(), seen[0].data());
}

TEST_F(OwnTable, ServedWithTypeAndCachingOverKeptBytes)
{
    auto res = kovo::serve_asset(table, "small.txt");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : res->headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/plain"}, {"Cache-Control", "public, max-age=3600"}}));
    auto* body = std::get_if<std::string_view>(&res->body);
    ASSERT_NE(body, nullptr);
    // The same address as the table's own view: the response refers to the kept bytes and does not
    // copy them.
    EXPECT_EQ(body->data(), table.content("small.txt")->data());
    EXPECT_FALSE(kovo::serve_asset(table, "missing.txt"));
}

// Handlers against the embedded files. served = the file expected as the body, or the error text.
struct HandlerCase {
    std::string_view target;
    int status;
    std::string_view served;
};

// Any ".." in the path gives 400, even inside a name as in "/x..y", while one in the query does no
// harm. Extra leading slashes are ignored, and an empty name means index.html.
constexpr HandlerCase static_cases[] = {
    {"/favicon.svg", 200, "favicon.svg"},
    {"//favicon.svg", 200, "favicon.svg"},
    {"/favicon.svg?v=2", 200, "favicon.svg"},
    {"/editor-component.bundle.js", 200, "editor-component.bundle.js"},
    {"/index2.html", 200, "index2.html"},
    {"//", 200, "index.html"},
    {"/", 200, "index.html"},
    {"/?next=../x", 200, "index.html"},  // the query is not part of the name
    {"/Favicon.svg", 404, "Not found"},
    {"/static/favicon.svg", 404, "Not found"},
    {"/editor/", 404, "Not found"},
    {"/api/file?path=a.md", 404, "Not found"},
    {"/%2e%2e/favicon.svg", 404, "Not found"},  // not decoded
    {"/a/../favicon.svg", 400, "Invalid path"},
    {"/x..y", 400, "Invalid path"},
    {"/..", 400, "Invalid path"},
};

kovo::Request request_for(std::string_view target)
{
    kovo::Request req;
    req.method = "GET";
    req.target = std::string(target);
    return req;
}

void expect_answer(kovo::Response res, const HandlerCase& c)
{
    EXPECT_EQ(res.status, c.status);
    std::string body = std::visit(
        [](auto& b) -> std::string {
            // A streamed body has no text to compare, so "?" takes its place and fails the
            // comparison below.
            if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::unique_ptr<kovo::BodySource>>) return "?";
            else return std::string(b);
        },
        res.body);
    // The status decides how served is read: as an asset name for 200, otherwise as the literal
    // error text.
    if (c.status == 200) {
        EXPECT_EQ(body, *kovo::embedded_assets().content(c.served));
        EXPECT_EQ(*res.headers.find("Cache-Control"), "public, max-age=3600");
    } else {
        EXPECT_EQ(body, c.served);
        EXPECT_EQ(*res.headers.find("content-type"), "text/plain; charset=utf-8");
    }
}

TEST(StaticHandler, ServesByPathAsReceived)
{
    for (const auto& c : static_cases) {
        SCOPED_TRACE(std::string(c.target));
        expect_answer(kovo::static_handler(request_for(c.target)), c);
    }
    auto post = request_for("/favicon.svg");
    // The method plays no part here: a POST gets the same file as a GET. The case's target stays
    // empty because expect_answer does not read it.
    post.method = "POST";
    expect_answer(kovo::static_handler(post), {"", 200, "favicon.svg"});
}

TEST(PageHandlers, ServeTheirPages)
{
    expect_answer(kovo::index_handler(request_for("/editor")), {"", 200, "index.html"});
    expect_answer(kovo::edit_handler(request_for("/edit?file=a.md")), {"", 200, "index2.html"});
    EXPECT_EQ(*kovo::static_handler(request_for("/favicon.svg")).headers.find("Content-Type"),
              "image/svg+xml");
}

}  // namespace
