// LOCK and UNLOCK through the endpoint: tokens, timeouts, refreshes, the lock body, created files.

#include "webdav/dav_request.hpp"

#include "dav_fixture.hpp"
#include "support/injected_fault.hpp"

#include <cstring>
#include <regex>

namespace kovo::webdav::testing {
namespace {

namespace fs = std::filesystem;

// Lets a call or a table row spell out its request headers in place.
Headers with(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    Headers headers;
    for (const auto& [name, value] : fields) headers.add(name, value);
    return headers;
}

// No depth or timeout is part of this body; those come from request headers, so tests vary them
// without touching the XML.
constexpr std::string_view exclusive_info =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";
// Differs from the exclusive body in more than the scope: a default namespace instead of a prefix,
// white space between the elements, and the type before the scope. None of these may matter to the
// parser.
constexpr std::string_view shared_info =
    "<lockinfo xmlns=\"DAV:\">\n  <locktype><write/></locktype>\n  <lockscope><shared/></lockscope>\n</lockinfo>";

// Puts the given XML behind the lock type, as a direct child of the lockinfo. The prefix "x" is
// bound on the outer element only, so a fragment can use it without declaring it. The fragment
// need not be an owner: Refusals passes an element that does not belong there.
std::string info_with_owner(std::string_view owner)
{
    return "<D:lockinfo xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:lockscope><D:exclusive/></D:lockscope>"
           "<D:locktype><D:write/></D:locktype>" + std::string(owner) + "</D:lockinfo>";
}

// The whole expected answer, compared byte for byte: no line breaks, and a space before the slash
// of an empty element. The scope is spliced in as an element name, the depth and timeout as text,
// and the owner as ready XML at the end of the activelock.
std::string lock_body(std::string_view scope, std::string_view depth, std::string_view timeout,
                      std::string_view token, std::string_view root, std::string_view owner = "")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
           "<D:lockscope><D:" + std::string(scope) + " /></D:lockscope><D:locktype><D:write /></D:locktype>"
           "<D:depth>" + std::string(depth) + "</D:depth><D:timeout>" + std::string(timeout) + "</D:timeout>"
           "<D:locktoken><D:href>" + std::string(token) + "</D:href></D:locktoken>"
           "<D:lockroot><D:href>" + std::string(root) + "</D:href></D:lockroot>" + std::string(owner) +
           "</D:activelock></D:lockdiscovery></D:prop>";
}

// The token without its angle brackets, checked against the form the lock's flags give.
std::string token_of(const Collected& got, std::string_view flags)
{
    // A missing header is recorded as a failure and gives an empty token. A fatal assertion is no
    // choice here, since GoogleTest allows those only in functions that return void.
    auto header = got.header("lock-token");
    if (!header) {
        ADD_FAILURE() << "no lock-token";
        return {};
    }
    // The fixed "4" and the [89ab] are the version and variant digits of a random UUID. The flags
    // follow it literally, so "/I/E" asks for a token such as <opaquetoken:...-.../I/E>. The group
    // leaves out the angle brackets, which the lock body does not have.
    std::regex form("<(opaquetoken:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}" +
                    std::string(flags) + ")>");
    // The match keeps iterators into the string it searched, so the string has to be a named one
    // that outlives it.
    const std::string token(*header);
    std::smatch match;
    EXPECT_TRUE(std::regex_match(token, match, form)) << token;
    // After a failed match there is no group to read, and the caller gets an empty token.
    return match.size() > 1 ? match[1].str() : std::string();
}

using Locks = DavFixture;

TEST_F(Locks, LockOnMissingFileCreatesItEmpty)
{
    // With neither a depth nor a timeout header the lock is deep and lasts the full two minutes,
    // which shows up as "/I" in the token and "Infinity" in the body.
    auto got = call("LOCK", "/dav/new.txt", {}, std::string(exclusive_info));
    EXPECT_EQ(got.status, 201);
    std::string token = token_of(got, "/I/E");
    ASSERT_TRUE(got.header("content-type"));
    EXPECT_EQ(*got.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(got.body, lock_body("exclusive", "Infinity", "Second-120", token, "/dav/new.txt"));
    EXPECT_TRUE(fs::is_regular_file(at("new.txt")));
    EXPECT_EQ(fs::file_size(at("new.txt")), 0u);
}

// The empty file a LOCK creates: a name taken meanwhile, or a missing parent where only a new file was
// asked for, fail the precondition; other failures give their error answers. No file is left either way.
TEST_F(Locks, FailedCreationAnswersByItsOwnStatuses)
{
    using kovo::testing::Call;
    // The same error can give two statuses: ENOENT at the rename is 409 for a plain request, but
    // 412 when "if-none-match: *" asked for a new file. Only the two failures at the sync also
    // close the connection.
    const struct {
        Call call;
        int error;
        bool none_match_any;
        int status;
        bool closing;
    } cases[] = {
        {Call::rename, EEXIST, false, 412, false}, {Call::rename, ENOENT, false, 409, false},
        {Call::rename, ENOENT, true, 412, false},  {Call::rename, EACCES, false, 403, false},
        {Call::sync, ENOSPC, false, 507, true},    {Call::sync, EIO, true, 500, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.error)) + (c.none_match_any ? " if-none-match" : ""));
        Headers headers;
        if (c.none_match_any) headers.add("if-none-match", "*");
        // Fails the first call of that kind. It is made anew in each round, after the headers and
        // right before the request.
        kovo::testing::InjectedFault fault(c.call, 1, c.error);
        expect_error_answer(call("LOCK", "/dav/new.txt", headers, std::string(exclusive_info)), c.status, c.closing);
        // Every row locks the same name, so a leftover file would also turn the next row into a
        // lock on an existing one.
        EXPECT_FALSE(fs::exists(at("new.txt")));
    }
}

TEST_F(Locks, NothingIsRemembered)
{
    write_file("f.txt", "x");
    ASSERT_EQ(call("LOCK", "/dav/f.txt", {}, std::string(exclusive_info)).status, 200);
    auto got = call("PROPFIND", "/dav/f.txt", with({{"depth", "0"}}),
                    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>");
    EXPECT_EQ(got.status, 207);
    // The property is found but has no content, although a lock on this very file was granted just
    // before.
    EXPECT_NE(got.body.find("<D:lockdiscovery></D:lockdiscovery>"), std::string::npos) << got.body;
    // Nor is anything enforced: a write without the token goes through.
    EXPECT_EQ(call("DELETE", "/dav/f.txt").status, 204);
}

TEST_F(Locks, LockOnExistingResources)
{
    write_file("f.txt", "keep");
    make_dir("d");
    // Depth 0 and a shared scope give the flags "/0/S", where a deep exclusive lock has "/I/E".
    auto file = call("LOCK", "/dav/f.txt", with({{"depth", "0"}}), std::string(shared_info));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, lock_body("shared", "0", "Second-120", token_of(file, "/0/S"), "/dav/f.txt"));
    // Only a missing file is created empty; one that exists must come through the LOCK with its
    // content.
    std::ifstream in(at("f.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // A directory asked for without its "/" is answered under the corrected URL.
    auto dir = call("LOCK", "/dav/d", {}, std::string(exclusive_info));
    EXPECT_EQ(dir.status, 200);
    ASSERT_TRUE(dir.header("content-location"));
    EXPECT_EQ(*dir.header("content-location"), "/dav/d/");
    EXPECT_NE(dir.body.find("<D:lockroot><D:href>/dav/d/</D:href></D:lockroot>"), std::string::npos);
    // With the "/" already in the request there is nothing to correct, so the header must be
    // absent.
    EXPECT_FALSE(call("LOCK", "/dav/d/", {}, std::string(exclusive_info)).header("content-location"));
}

TEST_F(Locks, ExclusiveLocksAreNeverRefused)
{
    write_file("f.txt", "x");
    auto first = call("LOCK", "/dav/f.txt", {}, std::string(exclusive_info));
    auto second = call("LOCK", "/dav/f.txt", {}, std::string(exclusive_info));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 200);
    // Each grant gets its own UUID, even for the same file and the same body. Two malformed tokens
    // would both come back empty and fail here too.
    EXPECT_NE(token_of(first, "/I/E"), token_of(second, "/I/E"));
}

TEST_F(Locks, TimeoutIsCappedAtTwoMinutes)
{
    write_file("f.txt", "x");
    // The first entry of a list decides: "Second-15, Infinite" gives 15 and the reverse order the
    // cap. Zero is kept as asked and not raised. A plus sign is taken, while a minus sign, a
    // missing number or another unit falls back to 120 seconds.
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "Second-120"},
        {"Second-3600", "Second-120"},
        {"Infinite", "Second-120"},
        {"Second-60", "Second-60"},
        {"Second-+30", "Second-30"},
        {"Second-0", "Second-0"},
        {"Second-15, Infinite", "Second-15"},
        {"Infinite, Second-15", "Second-120"},
        {"Second-4294967296", "Second-120"},  // past 32 bits: malformed, so nothing asked for
        {"Second--5", "Second-120"},
        {"Second-", "Second-120"},
        {"Minute-5", "Second-120"},
        {"", "Second-120"},
    };
    for (const auto& [timeout, expected] : cases) {
        SCOPED_TRACE(timeout ? timeout : "(none)");
        Headers headers;
        // The null row sends no header at all, while the "" row sends an empty one; both have to
        // end at the default.
        if (timeout) headers.add("timeout", timeout);
        auto got = call("LOCK", "/dav/f.txt", headers, std::string(exclusive_info));
        EXPECT_EQ(got.status, 200);
        EXPECT_NE(got.body.find("<D:timeout>" + std::string(expected) + "</D:timeout>"), std::string::npos)
            << got.body;
    }
}

TEST_F(Locks, RefreshRebuildsTheLockFromItsToken)
{
    write_file("f.txt", "x");
    // The token and timeout go into the request; the other three are what the answer must show.
    struct Case {
        std::string token, timeout, scope, depth, seconds;
    };
    // A LOCK without a body is a refresh, and since no lock is stored, its scope and depth can
    // only come from the end of the token: "/0/S" reads as depth 0 and shared, "/I/E" as infinite
    // and exclusive.
    const Case cases[] = {
        {"opaquetoken:1234/0/S", "Second-30", "shared", "0", "Second-30"},
        {"opaquetoken:1234/I/E", "Infinite", "exclusive", "Infinity", "Second-120"},
        {"urn:uuid:plain", "", "exclusive", "0", "Second-120"},  // missing parts: not deep, not shared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        Headers headers = with({{"if", "(<" + c.token + ">)"}});
        // Unlike in the timeout test, an empty string here means that no header is sent.
        if (!c.timeout.empty()) headers.add("timeout", c.timeout);
        auto got = call("LOCK", "/dav/f.txt", headers);
        EXPECT_EQ(got.status, 200);
        ASSERT_TRUE(got.header("lock-token"));
        // The client gets back the token it sent, not a new one, even when it is not of the form
        // this server hands out.
        EXPECT_EQ(*got.header("lock-token"), "<" + c.token + ">");
        // No owner is expected: the token does not carry one.
        EXPECT_EQ(got.body, lock_body(c.scope, c.depth, c.seconds, c.token, "/dav/f.txt"));
    }
}

TEST_F(Locks, Refusals)
{
    write_file("f.txt", "x");
    struct Case {
        std::string target;
        Headers headers;
        std::string body;
        int status;
        bool closing;
    };
    const std::string exclusive(exclusive_info);
    // The rows with a body that cannot be used as a lockinfo close the connection; those refused
    // for their headers or their path keep it open. A missing parent is 409, but 412 once
    // "if-none-match: *" is sent, as in the creation failures above.
    const Case cases[] = {
        {"/dav/f.txt", {}, "", 400, false},  // a refresh needs one token
        {"/dav/f.txt", with({{"if", "(<opaquetoken:a/I/E>) (<opaquetoken:b/I/E>)"}}), "", 400, false},
        {"/dav/f.txt", with({{"if", "(<DAV:no-lock>)"}}), "", 412, false},
        {"/dav/f.txt", with({{"depth", "1"}}), exclusive, 400, false},
        {"/dav/f.txt", with({{"if-match", "\"other\""}}), exclusive, 412, false},
        {"/dav/f.txt", {}, "not xml", 400, true},
        {"/dav/f.txt", {}, "<D:propfind xmlns:D=\"DAV:\"/>", 400, true},
        {"/dav/f.txt", {}, "<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>",
         400, true},  // not in the DAV: namespace
        {"/dav/f.txt", {}, "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>",
         400, true},
        {"/dav/f.txt", {}, "<D:lockinfo xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype></D:lockinfo>", 400,
         true},
        {"/dav/f.txt", {},
         "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:local/></D:lockscope><D:locktype><D:write/></D:locktype>"
         "</D:lockinfo>",
         400, true},
        {"/dav/f.txt", {}, info_with_owner("<D:extra/>"), 400, true},
        {"/dav/missing/new.txt", {}, exclusive, 409, false},
        {"/dav/missing/new.txt", with({{"if-none-match", "*"}}), exclusive, 412, false},
        {"/dav/absent.txt", with({{"if-match", "*"}}), exclusive, 412, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        expect_error_answer(call("LOCK", c.target, c.headers, c.body), c.status, c.closing);
    }
    // A condition that fails on a missing file must stop the request before the empty file is
    // made, and none of the refused rows may have touched the existing one.
    EXPECT_FALSE(fs::exists(at("absent.txt")));
    std::ifstream in(at("f.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
}

TEST_F(Locks, OwnerIsEchoedWithItsNamespaces)
{
    write_file("f.txt", "x");
    // Each pair is the owner as sent and as echoed. The answer declares only "D", so a borrowed
    // "x" has to be declared again, once for each of the two siblings, because neither is inside
    // the other. An element without a namespace gets no declaration.
    const std::pair<std::string, std::string> cases[] = {
        {"<D:owner>Jo &amp; co</D:owner>", "<D:owner>Jo &amp; co</D:owner>"},
        {"<D:owner/>", "<D:owner />"},
        {"<D:owner><D:href>mailto:jo@example.com</D:href></D:owner>",
         "<D:owner><D:href>mailto:jo@example.com</D:href></D:owner>"},
        // A prefix declared further up is declared again where the echo needs it.
        {"<D:owner><x:name x:kind=\"a&lt;b\" plain=\"1\">Jo</x:name><x:empty/></D:owner>",
         "<D:owner><x:name xmlns:x=\"urn:x\" x:kind=\"a&lt;b\" plain=\"1\">Jo</x:name>"
         "<x:empty xmlns:x=\"urn:x\" /></D:owner>"},
        // The client's own "D" means another namespace inside its element.
        {"<D:owner><D:who xmlns:D=\"urn:other\"><D:href/></D:who></D:owner>",
         "<D:owner><D:who xmlns:D=\"urn:other\"><D:href /></D:who></D:owner>"},
        {"<D:owner><who xmlns=\"urn:y\"><inner/></who><bare/></D:owner>",
         "<D:owner><who xmlns=\"urn:y\"><inner /></who><bare /></D:owner>"},
    };
    for (const auto& [owner, echoed] : cases) {
        SCOPED_TRACE(owner);
        // The outer element of this body binds "x", which the owner fragments rely on.
        auto got = call("LOCK", "/dav/f.txt", {}, info_with_owner(owner));
        ASSERT_EQ(got.status, 200);
        EXPECT_EQ(got.body, lock_body("exclusive", "Infinity", "Second-120", token_of(got, "/I/E"), "/dav/f.txt",
                                      echoed));
    }
}

TEST_F(Locks, Unlock)
{
    write_file("f.txt", "x");
    make_dir("d");
    struct Case {
        std::string target;
        const char* token;  // null: no header
        int status;
        const char* content_location;
    };
    // Only the form of the token counts, a non-empty text in angle brackets: one that was never
    // issued still gives 204. A well-formed token on a missing file is 404. The directory named
    // without its "/" gets its corrected URL back, as with LOCK.
    const Case cases[] = {
        {"/dav/f.txt", "<opaquetoken:never-issued/I/E>", 204, nullptr},
        {"/dav/d", "<urn:x>", 204, "/dav/d/"},
        {"/dav/f.txt", nullptr, 400, nullptr},
        {"/dav/f.txt", "opaquetoken:bare", 400, nullptr},
        {"/dav/f.txt", "<>", 400, nullptr},
        {"/dav/f.txt", "<open", 400, nullptr},
        {"/dav/missing.txt", "<urn:x>", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + (c.token ? c.token : "(none)"));
        Headers headers;
        if (c.token) headers.add("lock-token", c.token);
        auto got = call("UNLOCK", c.target, headers);
        EXPECT_EQ(got.status, c.status);
        if (c.status >= 400) expect_error_answer(got, c.status, false);
        auto location = got.header("content-location");
        // The word "none" stands for an absent header on both sides, so one comparison covers its
        // presence and its value.
        EXPECT_EQ(location ? *location : "none", c.content_location ? c.content_location : "none");
    }
}

}  // namespace
}  // namespace kovo::webdav::testing
