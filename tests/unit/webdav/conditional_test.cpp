/*
 * Runs tables of requests through the conditional-header functions and compares the status, or the
 * If outcome, with the expected one. The plain HTTP preconditions use metadata built in memory, so
 * their tag and dates are fixed. The If header tests write two real files and read their metadata
 * through a Storage, because tagged lists look up other resources there. Header values carry marks
 * such as $tag or $a, which helpers replace with the current quoted tag before the call. A null
 * metadata pointer stands for a missing resource, and status 0 means that the conditions let the
 * request go on.
 */
#include "webdav/conditional.hpp"

#include "dav_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kovo::webdav {
namespace {

using kovo::testing::PiecesBody;
using kovo::testing::run;

// The RFC 850 row of the precondition table spells out this same second as text, so the two have
// to change together.
constexpr std::int64_t modified = 1709294405;  // Fri, 01 Mar 2024 12:00:05 GMT

Metadata file_meta(std::int64_t nsec = 0)
{
    Metadata meta;
    meta.kind = Kind::file;
    meta.size = 1024;
    meta.inode = 6699;
    meta.mtime = Time{modified, nsec};
    return meta;
}

// The "?" keeps this usable without a tag; the precondition test asserts first that file_meta()
// has one.
std::string quoted_tag(const Metadata& meta) { return "\"" + entity_tag(meta).value_or("?") + "\""; }

enum class State { missing, file, file_with_fraction, no_mtime };

// Returns pointers to function statics, so they stay valid after the call. Null is the missing
// resource, not an error.
const Metadata* meta_for(State state)
{
    static const Metadata file = file_meta();
    static const Metadata fraction = file_meta(500'000'000);
    static const Metadata no_mtime = [] {
        Metadata m = file_meta();
        m.mtime.reset();
        return m;
    }();
    switch (state) {
    case State::missing: return nullptr;
    case State::file: return &file;
    case State::file_with_fraction: return &fraction;
    case State::no_mtime: return &no_mtime;
    }
    return nullptr;
}

// "$tag" in a header value stands for the current entity tag of the file, quotes included.
Headers headers_of(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    // The tag is that of State::file whatever state the case runs against, so the "no tag known"
    // row sends a real tag to metadata that has none.
    const std::string tag = quoted_tag(file_meta());
    Headers headers;
    // Copies each pair, because the elements of an initializer_list are const and value is edited
    // below.
    for (auto [name, value] : fields) {
        // Replaces the first mark only, 4 being its length. In "x", $tag the mark is found at 5
        // and the tag takes its place.
        if (auto at = value.find("$tag"); at != std::string::npos) value.replace(at, 4, tag);
        headers.add(name, value);
    }
    return headers;
}

// An initializer_list refers to its elements without owning them. The braces of the static table
// keep them alive as long as the table; a case filled by assignment from a temporary list would
// dangle.
struct PreconditionCase {
    const char* what;
    std::initializer_list<std::pair<std::string, std::string>> fields;
    State state;
    const char* method;
    int status;
};

// Defined above the table because its rows copy these strings during initialization, which runs in
// order of definition within a file.
const std::string at_modified = http_date(modified);
const std::string before_modified = http_date(modified - 1);

// A failed if-none-match gives 304 for GET and HEAD but 412 for methods such as PUT and DELETE.
// Dates compare in whole seconds: a file changed at 12:00:05.5 still counts as unmodified since
// 12:00:05. A header that can't be parsed is treated as absent, which the rows show by letting the
// next header decide or by expecting 0.
const PreconditionCase precondition_cases[] = {
    {"no headers", {}, State::file, "GET", 0},
    {"if-match * missing", {{"if-match", "*"}}, State::missing, "PUT", 412},
    {"if-match * existing", {{"if-match", "*"}}, State::file, "PUT", 0},
    {"if-match current", {{"if-match", "$tag"}}, State::file, "PUT", 0},
    {"if-match in list", {{"if-match", "\"x\", $tag"}}, State::file, "DELETE", 0},
    {"if-match other", {{"if-match", "\"other\""}}, State::file, "PUT", 412},
    {"if-match weak current", {{"if-match", "W/$tag"}}, State::file, "PUT", 412},
    {"if-match on missing", {{"if-match", "$tag"}}, State::missing, "PUT", 412},
    {"if-match no tag known", {{"if-match", "$tag"}}, State::no_mtime, "PUT", 412},
    {"if-match unquoted is absent", {{"if-match", "abc"}}, State::file, "PUT", 0},
    {"if-match half-parsable is absent", {{"if-match", "\"other\", abc"}}, State::file, "PUT", 0},
    {"if-match split over fields", {{"if-match", "\"x\""}, {"if-match", "$tag"}}, State::file, "PUT", 0},
    {"if-match wins over if-unmodified-since",
     {{"if-match", "$tag"}, {"if-unmodified-since", before_modified}}, State::file, "PUT", 0},
    {"if-unmodified-since earlier", {{"if-unmodified-since", before_modified}}, State::file, "PUT", 412},
    {"if-unmodified-since exact", {{"if-unmodified-since", at_modified}}, State::file, "PUT", 0},
    {"if-unmodified-since cuts fraction",
     {{"if-unmodified-since", at_modified}}, State::file_with_fraction, "PUT", 0},
    {"if-unmodified-since missing", {{"if-unmodified-since", at_modified}}, State::missing, "PUT", 412},
    {"if-unmodified-since no mtime", {{"if-unmodified-since", at_modified}}, State::no_mtime, "PUT", 412},
    {"if-unmodified-since bad date", {{"if-unmodified-since", "soon"}}, State::file, "PUT", 0},
    {"if-none-match * existing", {{"if-none-match", "*"}}, State::file, "PUT", 412},
    {"if-none-match * missing", {{"if-none-match", "*"}}, State::missing, "PUT", 0},
    {"if-none-match * GET existing", {{"if-none-match", "*"}}, State::file, "GET", 304},
    {"if-none-match current GET", {{"if-none-match", "$tag"}}, State::file, "GET", 304},
    {"if-none-match current HEAD", {{"if-none-match", "$tag"}}, State::file, "HEAD", 304},
    {"if-none-match current DELETE", {{"if-none-match", "$tag"}}, State::file, "DELETE", 412},
    {"if-none-match weak never matches", {{"if-none-match", "W/$tag"}}, State::file, "GET", 0},
    {"if-none-match other skips if-modified-since",
     {{"if-none-match", "\"other\""}, {"if-modified-since", at_modified}}, State::file, "GET", 0},
    {"if-none-match unparsable is absent",
     {{"if-none-match", "nope"}, {"if-modified-since", at_modified}}, State::file, "GET", 304},
    {"if-match fails before if-none-match",
     {{"if-match", "\"other\""}, {"if-none-match", "$tag"}}, State::file, "GET", 412},
    {"if-modified-since exact", {{"if-modified-since", at_modified}}, State::file, "GET", 304},
    {"if-modified-since cuts fraction", {{"if-modified-since", at_modified}}, State::file_with_fraction, "GET", 304},
    {"if-modified-since earlier", {{"if-modified-since", before_modified}}, State::file, "GET", 0},
    {"if-modified-since only for GET/HEAD", {{"if-modified-since", at_modified}}, State::file, "PUT", 0},
    {"if-modified-since missing", {{"if-modified-since", at_modified}}, State::missing, "GET", 0},
    {"if-modified-since RFC 850", {{"if-modified-since", "Friday, 01-Mar-24 12:00:05 GMT"}}, State::file, "HEAD", 304},
    {"if-modified-since bad date", {{"if-modified-since", "Fri, 01 Mar 2024"}}, State::file, "GET", 0},
};

TEST(HttpPreconditions, ByHeadersStateAndMethod)
{
    // Stops here without a tag, since the $tag rows would otherwise fail for a reason that has
    // nothing to do with preconditions.
    ASSERT_TRUE(entity_tag(file_meta())) << "storage gives no entity tag yet";
    for (const auto& c : precondition_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(http_preconditions(headers_of(c.fields), c.method, meta_for(c.state)), c.status);
    }
}

TEST(EntityTag, ParsesOneTag)
{
    auto strong = parse_entity_tag("\"abc\"");
    ASSERT_TRUE(strong);
    EXPECT_EQ(strong->text, "abc");
    EXPECT_FALSE(strong->weak);
    auto weak = parse_entity_tag("W/\"abc\"");
    ASSERT_TRUE(weak);
    EXPECT_TRUE(weak->weak);
    // An empty tag between quotes is still a tag, so the result has to be present.
    EXPECT_TRUE(parse_entity_tag("\"\""));
    // The weak prefix is a capital W only, and two tags in a row are not one tag.
    for (std::string_view bad : {"abc", "\"abc", "\"a\"b\"", "w/\"abc\"", "\"a\" \"b\"", ""})
        EXPECT_FALSE(parse_entity_tag(bad)) << bad;
    EXPECT_TRUE(strong_match(*strong, std::string("abc")));
    // The texts are equal here, so the weak mark alone prevents the match.
    EXPECT_FALSE(strong_match(*weak, std::string("abc")));
    EXPECT_FALSE(strong_match(*strong, std::nullopt));
}

// A content directory with two files, and a request for /a.txt.
class IfHeader : public testing::DavFixture {
protected:
    void SetUp() override
    {
        // The base creates dir_, so it has to run before the files are written and the store is
        // opened on it.
        DavFixture::SetUp();
        write_file("a.txt", "alpha");
        write_file("b.txt", "bravo, longer");
        store_.emplace(dir_.string());
        a_ = lookup("/a.txt");
        b_ = lookup("/b.txt");
    }

    Metadata lookup(std::string_view path)
    {
        // The closure is a temporary that the coroutine reads its captures through. It lives until
        // the end of this statement, so run has to finish within it; keeping the awaitable for
        // later would leave it with dead captures.
        auto meta = run([&]() -> asio::awaitable<std::optional<Metadata>> {
            auto got = co_await store_->metadata(path);
            if (!got) co_return std::nullopt;
            co_return *got;
        }());
        // A failed lookup is recorded but doesn't stop the test, which goes on with empty
        // metadata.
        EXPECT_TRUE(meta) << path;
        return meta.value_or(Metadata{});
    }

    // "$a" and "$b" in the value stand for the quoted tags of the two files.
    IfOutcome evaluate(std::string value, const Metadata* meta)
    {
        // Unlike headers_of, this replaces each occurrence of a mark. The search starts again from
        // the front after a replacement, so it ends only because a tag contains no mark itself.
        for (auto [mark, meta_of] : {std::pair{"$a", &a_}, std::pair{"$b", &b_}})
            for (auto at = value.find(mark); at != std::string::npos; at = value.find(mark))
                value.replace(at, 2, quoted_tag(*meta_of));
        Headers headers;
        headers.add("If", value);
        PiecesBody body;
        Request req{"GET", "/dav/a.txt", headers, std::nullopt, &body};
        // The request is for /a.txt, the resource that untagged lists apply to. Its metadata comes
        // from the caller, so a test can pass null although the file exists.
        DavRequest dav{req, "/a.txt", "", false, *store_};
        return run(evaluate_if(dav, meta));
    }

    // Optional because the store needs the directory name, which is known only once SetUp has run.
    std::optional<Storage> store_;
    Metadata a_, b_;
};

// Conditions within a list must all hold, and one satisfied list is enough. In ([$b])
// (<urn:uuid:2>) the first list fails against a.txt and the second holds, so the result is true.
// Tokens are reported from failing lists and under Not as well, but DAV:no-lock never matches and
// is not reported.
TEST_F(IfHeader, UntaggedLists)
{
    const struct {
        std::string value;
        bool on_missing;
        bool satisfied;
        std::vector<std::string> tokens;
    } cases[] = {
        {"([$a])", false, true, {}},
        {"([$b])", false, false, {}},
        {"(Not [$b])", false, true, {}},
        {"(not [$b])", false, true, {}},
        {"(Not [$a])", false, false, {}},
        {"([W/$a])", false, false, {}},
        {"([$a])", true, false, {}},
        {"(Not [$a])", true, true, {}},
        {"(<DAV:no-lock>)", false, false, {}},
        {"(Not <DAV:no-lock>)", false, true, {}},
        {"(<opaquelocktoken:never-issued>)", false, true, {"opaquelocktoken:never-issued"}},
        {"(<urn:uuid:1> [$b])", false, false, {"urn:uuid:1"}},
        {"([$b]) (<urn:uuid:2>)", false, true, {"urn:uuid:2"}},
        {"(<DAV:no-lock>) (Not <urn:uuid:3>)", false, false, {"urn:uuid:3"}},
        {"  (  Not\t<DAV:no-lock>   [$a] )  ([$b])", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + (c.on_missing ? " on a missing resource" : ""));
        auto got = evaluate(c.value, c.on_missing ? nullptr : &a_);
        EXPECT_EQ(got.satisfied, c.satisfied);
        EXPECT_EQ(got.tokens, c.tokens);
    }
}

// The metadata passed in is that of a.txt, so ([$b]) can hold only if the tagged resource was
// looked up. The rows also cover %62 decoding to b, dot segments, a query that is ignored, and a
// tag that applies to several lists. A missing resource matches no tag, which makes Not [$a] true.
TEST_F(IfHeader, TaggedListsLookUpTheirResource)
{
    const std::pair<std::string, bool> cases[] = {
        {"<http://localhost:8080/dav/b.txt> ([$b])", true},
        {"</dav/b.txt> ([$a])", false},
        {"</dav/%62.txt> ([$b])", true},
        {"</dav/x/../b.txt?q=1> ([$b])", true},
        {"</dav/missing.txt> ([$a])", false},
        {"</dav/missing.txt> (Not [$a])", true},
        {"<http://localhost/elsewhere/b.txt> ([$b])", false},
        {"</dav/b.txt> ([$a]) </dav/a.txt> ([$a])", true},
        {"</dav/b.txt> ([$a]) ([$b])", true},
        {"</dav/b.txt> (<urn:uuid:4>)", true},
    };
    for (const auto& [value, satisfied] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(evaluate(value, &a_).satisfied, satisfied);
    }
}

// A syntax error spoils the whole value, even after a list that would hold, as in ([$a])x. Mixing
// an untagged list with a tagged one is an error too, and no tokens may leak out of a value that
// failed.
TEST_F(IfHeader, MalformedIsNotSatisfied)
{
    for (std::string value : {"", "garbage", "(", "()", "([$a]", "([abc])", "(<>)", "(<urn:x y>)", "<urn:x>",
                              "([$a]) </dav/a.txt> ([$a])", "(Nope [$a])", "([$a])x"}) {
        SCOPED_TRACE(value);
        auto got = evaluate(value, &a_);
        EXPECT_FALSE(got.satisfied);
        EXPECT_TRUE(got.tokens.empty());
    }
}

TEST_F(IfHeader, OrderDecidesWhichFailureWins)
{
    // The If header fails and if-none-match would give 304: the read order looks at If first.
    Headers headers;
    headers.add("If", "(<DAV:no-lock>)");
    headers.add("if-none-match", quoted_tag(a_));
    PiecesBody body;
    Request req{"GET", "/dav/a.txt", headers, std::nullopt, &body};
    DavRequest dav{req, "/a.txt", "", false, *store_};
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::read)), 412);
    // With the write order if-none-match is looked at first and matches; the method is still GET,
    // hence 304 and not 412.
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::write)), 304);

    headers.erase("if-none-match");
    req.headers = headers;
    // Not DAV:no-lock is true, so with if-none-match gone neither order finds a failure. The same
    // dav is used again and has to see the new headers through req.
    req.headers.set("If", "(Not <DAV:no-lock>)");
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::read)), 0);
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::write)), 0);
}

}  // namespace
}  // namespace kovo::webdav

namespace kovo::webdav {
namespace {

TEST(IfHeaderSize, MoreThan64ListsOrTaggedResourcesIsTooLarge)
{
    // Builds n lists, each with its own resource when tagged: for k = 0 that adds </dav/f0>
    // (<urn:x>) and a space.
    auto lists = [](int n, bool tagged) {
        std::string value;
        for (int k = 0; k < n; ++k) value += (tagged ? "</dav/f" + std::to_string(k) + "> " : "") + "(<urn:x>) ";
        return value;
    };
    // The limit is tested at its edge: 64 lists pass and 65 don't, with or without tags.
    const std::pair<std::string, bool> cases[] = {
        {lists(64, false), false}, {lists(65, false), true}, {lists(64, true), false},
        {lists(65, true), true},   {"(<urn:x>) (", false},  // malformed, not too large
    };
    for (const auto& [value, too_large] : cases) {
        Headers headers;
        headers.add("If", value);
        EXPECT_EQ(is_if_header_too_large(headers), too_large) << value.substr(0, 60);
    }
    EXPECT_FALSE(is_if_header_too_large(Headers()));
}

}  // namespace
}  // namespace kovo::webdav
