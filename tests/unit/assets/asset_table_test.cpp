/*
 * Checks how gzip-compressed files are looked up, inflated on first use and served in the form a
 * client accepts. Expected contents come from the source files for the embedded table, and from
 * strings deflated here for the fixtures' own tables, whose entries can be broken on purpose. Many
 * checks compare data pointers and not just text, because a response must be a view of bytes that
 * are already kept. In both fixtures the strings, the entry list and the table are built from one
 * another, so their order of declaration matters.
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

// window bits: 15 + 16 a gzip member, 15 a zlib stream.
std::string deflated(const std::string& bytes, int window_bits = 15 + 16)
{
    // compressBound allows for the zlib wrapper; the extra 64 bytes leave room for the longer gzip
    // header and trailer. With too little room the single deflate call would not reach
    // Z_STREAM_END.
    uLongf size = compressBound(bytes.size()) + 64;
    std::string out(size, '\0');
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // The rest of the buffer is padding, which would otherwise count as bytes after the end of the
    // stream, the very fault that trailing.txt has.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // ASSERT_TRUE can't be used in a function that returns a value, so a file that won't open is
    // reported here and then read as empty.
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// name → source file of every embedded file, as the build listed them.
std::map<std::string, std::string> manifest()
{
    std::map<std::string, std::string> files;
    // Each line is a name, a tab and a path. The first getline stops at the tab and the second at
    // the line end, so both may hold spaces.
    std::istringstream lines(read_file(KOVO_ASSET_MANIFEST));
    std::string name, path;
    while (std::getline(lines, name, '\t') && std::getline(lines, path)) files[name] = path;
    return files;
}

TEST(EmbeddedFiles, EveryFileInflatesToItsSource)
{
    auto files = manifest();
    // With an empty manifest the loop over the files would pass without checking anything.
    ASSERT_GE(files.size(), 5u);
    auto stored = kovo::embedded_files();
    ASSERT_EQ(stored.size(), files.size());
    // The order is strict, so a duplicate name fails as well.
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
        // 10007 is prime, so the numbers repeat only every 10007 lines. At about 10 bytes a line
        // the loop ends near i = 212000, where i * 7919 is about 1.68e9 and still fits an int; a
        // text of 3 MiB would overflow it.
        for (int i = 0; text.size() < (2u << 20); ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
        return text;
    }();
    // Must stay below big, since these static members are initialised in order of declaration.
    static inline const std::string big_stored = deflated(big);
    std::string small_stored = deflated("hello");
    std::string empty_stored = deflated("");
    // The cut falls in the 8-byte gzip trailer: all of "hello" can still be inflated, but the
    // stream never reaches its end.
    std::string truncated = small_stored.substr(0, small_stored.size() - 2);
    std::string trailing = small_stored + "x";
    std::string wrapped = deflated("hello", 15);  // a zlib stream, not a gzip member
    static StoredAsset entry(std::string_view name, const std::string& gzip, std::size_t size)
    {
        return {name, size, "\"t\"", {gzip, "\"t-gzip\""}, {"", "\"t-br\""}};
    }
    // The names are in ascending order, like those of the embedded table; a new entry has to go in
    // its sorted place.
    std::vector<StoredAsset> files{
        entry("big.txt", big_stored, big.size()),
        entry("empty.txt", empty_stored, 0),
        entry("long.txt", small_stored, 6),  // announces more than the stream holds
        entry("small.txt", small_stored, 5),
        entry("trailing.txt", trailing, 5),
        entry("truncated.txt", truncated, 5),
        entry("wrapped.txt", wrapped, 5),
    };
    // Each test gets a table of its own, so nothing is inflated yet when it starts, not even
    // big.txt, whose stored bytes are shared.
    AssetTable table{files};
};

TEST_F(OwnTable, LooksUpExactNamesOnly)
{
    EXPECT_EQ(table.content("small.txt"), "hello");
    EXPECT_EQ(table.content("empty.txt"), "");
    // The first four differ from "small.txt" by case, a missing character, a trailing space or a
    // leading slash. The empty name sorts before every entry and "zzz" after, the two ends a
    // search could run past.
    for (std::string_view name : {"Small.txt", "small.tx", "small.txt ", "/small.txt", "", "zzz"}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(table.content(name));
        EXPECT_FALSE(table.find(name));
    }
}

TEST_F(OwnTable, BrokenStreamThrowsEachTimeAndSparesTheOthers)
{
    // The stream of long.txt is sound but gives 5 bytes where 6 are announced, so the size is
    // checked as well as the stream.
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
    // Holds each thread until all 16 have arrived, so that their first uses overlap. Without it
    // the first thread could finish inflating before the others ask.
    std::latch start(users);
    std::vector<std::string_view> seen(users);
    std::vector<std::thread> threads;
    for (int i = 0; i < users; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own element, and the elements are read after the joins,
            // so no lock is needed.
            seen[i] = *table.content("big.txt");
        });
    for (auto& t : threads) t.join();
    for (auto view : seen) {
        // Two inflations would give equal text at different addresses, so only the pointer shows
        // that one was shared.
        EXPECT_EQ(view.data(), seen[0].data());
        EXPECT_EQ(view.size(), big.size());
    }
    // EXPECT_EQ would print both texts of 2 MiB on failure.
    EXPECT_TRUE(seen[0] == big);
    EXPECT_EQ(table.content("big.txt")->data(), seen[0].data());
}

TEST_F(OwnTable, ServedWithTypeCachingAndTagOverKeptBytes)
{
    // The empty request headers ask for no coding, range or condition, so the file itself is sent.
    auto res = kovo::serve_asset(table, "small.txt", {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : res->headers) headers.emplace_back(h.name, h.value);
    // Compared as an ordered list, so an extra, missing or moved header fails.
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                                         {"Cache-Control", "public, max-age=3600"},
                                                                         {"ETag", "\"t\""},
                                                                         {"Vary", "accept-encoding"}}));
    // get_if gives null if the body is held in another form, so the assertion must come before the
    // pointer is used.
    auto* body = std::get_if<std::string_view>(&res->body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->data(), table.content("small.txt")->data());
    EXPECT_FALSE(kovo::serve_asset(table, "missing.txt", {}));
}

// Files whose compressed forms are smaller than they are; the Brotli bytes stand for themselves.
class Negotiated : public ::testing::Test {
protected:
    // Only 17 different paragraphs repeat over the 300 lines, so the gzip form is much smaller
    // than the text and worth sending.
    std::string text = [] {
        std::string t;
        for (int i = 0; i < 300; ++i) t += "<p>paragraph " + std::to_string(i % 17) + "</p>\n";
        return t;
    }();
    std::string gzip = deflated(text);
    // The header and trailer of a gzip member alone take 18 bytes.
    std::string small_gzip = deflated("hi");  // larger than "hi" itself
    std::vector<StoredAsset> files{
        {"page.html", text.size(), "\"p\"", {gzip, "\"p-gzip\""}, {"brotli bytes", "\"p-br\""}},
        {"tiny.txt", 2, "\"t\"", {small_gzip, "\"t-gzip\""}, {"brotli bytes", "\"t-br\""}},
        {"vendor/lib/1.2.3/lib.js", text.size(), "\"v\"", {gzip, "\"v-gzip\""}, {"b", "\"v-br\""}},
        {"vendor/lib/latest/lib.js", text.size(), "\"l\"", {gzip, "\"l-gzip\""}, {"b", "\"l-br\""}},
        {"vendor/lib/x.js", text.size(), "\"x\"", {gzip, "\"x-gzip\""}, {"b", "\"x-br\""}},
    };
    AssetTable table{files};

    // The result is dereferenced unchecked, so name must be one of the entries above; an unknown
    // name gives an empty result.
    kovo::Response serve(std::string_view name, std::initializer_list<std::pair<const char*, const char*>> fields)
    {
        kovo::Headers request;
        for (auto [n, v] : fields) request.add(kovo::Headers::Text::lasting(n), kovo::Headers::Text::lasting(v));
        return *kovo::serve_asset(table, name, request);
    }
};

TEST_F(Negotiated, BrotliThenGzipThenTheFileItself)
{
    struct Case {
        const char* accept;  // null: no accept-encoding
        std::string_view coding;
    };
    // "*" speaks only for codings not named in the field: in "br;q=0.000, *" it can't bring br
    // back, so gzip is chosen, while "*" alone gives br. The malformed values are 2, which is
    // above the limit of 1, and 0.0001, which has more than three decimals.
    const Case cases[] = {
        {nullptr, ""},
        {"gzip, deflate, br", "br"},
        {"gzip", "gzip"},
        {"x-gzip", "gzip"},
        {"GZIP;Q=0.5", "gzip"},
        {"br;q=0, gzip", "gzip"},
        {"br;q=0.000, *", "gzip"},
        {"*", "br"},
        {"*;q=0", ""},
        {"gzip;q=0,br;q=0", ""},
        {"br;q=2", ""},    // malformed q-value: the element counts as absent
        {"br;q=0.0001", ""},
        {"identity, deflate", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept ? c.accept : "(none)");
        // A null accept sends no field at all, whereas the last case sends one with an empty
        // value; both get the file itself.
        auto res = c.accept ? serve("page.html", {{"Accept-Encoding", c.accept}}) : serve("page.html", {});
        EXPECT_EQ(res.status, 200);
        // Expected even when the file is sent uncompressed, as a shared cache must know that
        // another client may get another form.
        EXPECT_EQ(res.headers.find("vary"), "accept-encoding");
        EXPECT_EQ(res.headers.find("content-encoding").value_or(""), c.coding);
        std::string_view body = std::get<std::string_view>(res.body);
        // The stored bytes themselves: nothing is compressed or copied per request.
        const StoredAsset& page = files[0];
        std::string_view sent = c.coding == "br" ? page.brotli.bytes : c.coding == "gzip" ? page.gzip.bytes : *table.content("page.html");
        EXPECT_EQ(body.data(), sent.data());
        EXPECT_EQ(body.size(), sent.size());
        // A tag stands for exact bytes, so each form has its own. With one tag for all, a stored
        // gzip body could be confirmed by an answer about the Brotli form.
        std::string tag = c.coding.empty() ? "\"p\"" : c.coding == "br" ? "\"p-br\"" : "\"p-gzip\"";
        EXPECT_EQ(res.headers.find("etag"), tag);
    }
    // A range counts bytes of the file itself; a form larger than the file is never sent.
    auto ranged = serve("page.html", {{"accept-encoding", "br, gzip"}, {"range", "bytes=0-9"}});
    EXPECT_FALSE(ranged.headers.contains("content-encoding"));
    // The whole text is still the body: serve_asset lets the range decide the form but doesn't cut
    // the bytes.
    EXPECT_EQ(std::get<std::string_view>(ranged.body), text);
    auto tiny = serve("tiny.txt", {{"accept-encoding", "gzip"}});
    EXPECT_FALSE(tiny.headers.contains("content-encoding"));
    EXPECT_EQ(std::get<std::string_view>(tiny.body), "hi");
}

TEST_F(Negotiated, IfNoneMatchAnswers304ForTheFormItWouldSend)
{
    struct Case {
        const char* accept;
        const char* none_match;
        int status;
    };
    // The form is chosen first, and only its tag is compared. With gzip accepted that tag is
    // "p-gzip", so "p-br" gives 200 although it belongs to the same file. An empty accept value
    // selects the file itself, tagged "p".
    const Case cases[] = {
        {"br", "\"p-br\"", 304},
        {"br", "W/\"p-br\"", 304},  // weak comparison
        {"br", "\"x\", \"p-br\"", 304},
        {"br", "*", 304},
        {"gzip", "\"p-br\"", 200},  // the tag of another form
        {"", "\"p-gzip\"", 200},
        {"", "\"p\"", 304},
        {"br", "\"p\"", 200},
        {"br", "p-br", 200},  // unquoted: no tag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.accept) + " / " + c.none_match);
        auto res = serve("page.html", {{"accept-encoding", c.accept}, {"if-none-match", c.none_match}});
        EXPECT_EQ(res.status, c.status);
        // A 304 needs these headers too, so that the client can renew the copy it holds.
        EXPECT_TRUE(res.headers.contains("etag"));
        EXPECT_TRUE(res.headers.contains("cache-control"));
        if (c.status == 304) {
            EXPECT_EQ(kovo::text_of(res.body), "");
        }
    }
}

TEST_F(Negotiated, VersionedVendorFilesAreCachedForAYear)
{
    // Of these names only the one with a version number as a directory gets the long policy of
    // 31536000 seconds, or 365 days. What "latest" points to can change, so it stays at an hour,
    // as does x.js, which has no version in its path.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"vendor/lib/1.2.3/lib.js", "public, max-age=31536000, immutable"},
        {"vendor/lib/latest/lib.js", "public, max-age=3600"},
        {"vendor/lib/x.js", "public, max-age=3600"},
        {"page.html", "public, max-age=3600"},
    };
    for (const auto& [name, policy] : cases) EXPECT_EQ(serve(name, {}).headers.find("cache-control"), policy) << name;
}

// Handlers against the embedded files. served = the file expected as the body, or the error text.
struct HandlerCase {
    std::string_view target;
    int status;
    std::string_view served;
};

// Leading slashes are dropped, and an empty name means index.html. Two dots in a row are refused
// before the lookup, even inside "x..y", while "%2e%2e" contains none and is just an unknown name.
// The query is cut off before that check, so "/?next=../x" passes.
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
    // A streamed body has no text to compare, so it becomes "?", which fails the comparison below.
    std::string body = std::visit(
        [](auto& b) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::unique_ptr<kovo::BodySource>>) return "?";
            else return std::string(b);
        },
        res.body);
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
    // The handler itself doesn't refuse other methods: a POST gets the file as well.
    auto post = request_for("/favicon.svg");
    post.method = "POST";
    expect_answer(kovo::static_handler(post), {"", 200, "favicon.svg"});
}

TEST(PageHandlers, ServeTheirPages)
{
    // These handlers choose the page themselves, where static_handler would look for a file named
    // by the path.
    expect_answer(kovo::index_handler(request_for("/editor")), {"", 200, "index.html"});
    expect_answer(kovo::edit_handler(request_for("/edit?file=a.md")), {"", 200, "index2.html"});
    EXPECT_EQ(*kovo::static_handler(request_for("/favicon.svg")).headers.find("Content-Type"),
              "image/svg+xml");
}

}  // namespace
