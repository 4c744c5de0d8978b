/*
 * Drives the whole router in process through call() and compares status, headers and body text
 * literally, so a reworded answer fails here. RouterTest builds one router with password-protected
 * WebDAV for each test; tests that need guest access, the file API or an address list build their
 * own from other Args. Together they pin the order of the checks: a foreign Host is refused ahead
 * of even the preflight, and on /dav a foreign Origin is refused before credentials are asked for.
 * Pages, assets and WebDAV also turn away addresses outside the allow-list.
 */
#include "server/router.hpp"

#include "support/in_process.hpp"
#include "webdav/methods.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using kovo::testing::call;

// GoogleTest constructs the fixture anew for each test, so no test sees a router or app state that
// another one has used.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovo::Args args;
        // No test stores a file here, so expectations must rest on the router's own answers and
        // not on content.
        args.content_dir = (std::filesystem::temp_directory_path() / "kovo-router-test").string();
        // A password without guest access is what makes /dav answer 401 in the tests below.
        args.dav_pass = "pw";
        router = kovo::make_router(kovo::make_app_state(args));
    }
    kovo::Handler router;
};

// These four headers must be on an answer whichever step produced it, so the tests call this for
// preflights and for refusals (401, 403, 405) alike.
void expect_chain_headers(const kovo::testing::Collected& res)
{
    EXPECT_EQ(*res.header("x-frame-options"), "ALLOWALL");
    EXPECT_EQ(*res.header("content-security-policy"), "frame-ancestors *");
    EXPECT_EQ(*res.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(*res.header("access-control-allow-origin"), "*");
}

TEST_F(RouterTest, EveryOptionsIsAPreflight)
{
    // A WebDAV path, an unknown path, a POST-only endpoint and a page: the preflight must answer
    // 200 without regard to what the path would do.
    for (const char* target : {"/dav/notes.md", "/nonexistent", "/rpc", "/"}) {
        auto res = call(router, "OPTIONS", target);
        SCOPED_TRACE(target);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(*res.header("access-control-allow-methods"),
                  "GET,POST,DELETE,OPTIONS,PUT,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK");
        EXPECT_EQ(*res.header("access-control-allow-headers"), "*");
        EXPECT_EQ(*res.header("vary"), "origin, access-control-request-method, access-control-request-headers");
        expect_chain_headers(res);
        // One comparison checks both directions: the header must be there for /dav/notes.md and
        // must be absent for the other three targets.
        EXPECT_EQ(res.headers.contains("DAV"), std::string_view(target).starts_with("/dav"));
    }
    auto dav = call(router, "OPTIONS", "/dav/");
    EXPECT_EQ(*dav.header("DAV"), "1, 2, sabredav-partialupdate");
    EXPECT_EQ(*dav.header("MS-Author-Via"), "DAV");
}

// The preflight's method list is fixed text; a method added to the WebDAV table must be added to it, or
// named here as one that browsers are not told about.
TEST_F(RouterTest, PreflightListsTheDavMethods)
{
    // The added commas let the first and last entries be found as ",NAME," like the rest.
    // Searching for the bare name would be wrong: LOCK would be found inside UNLOCK even if it
    // were not listed itself.
    const std::string listed = "," + std::string(*call(router, "OPTIONS", "/dav/x").header("access-control-allow-methods")) + ",";
    const std::string_view unlisted[] = {"HEAD", "PATCH", "REPORT", "MKCALENDAR", "MKADDRESSBOOK"};
    for (const auto& method : kovo::webdav::dav_methods()) {
        SCOPED_TRACE(std::string(method.name));
        bool in_list = listed.find("," + std::string(method.name) + ",") != std::string::npos;
        // On two bools this is an exclusive or, so each method must be in exactly one of the
        // lists. A new method in neither gives false against false and fails; one in both gives
        // true against true and fails too.
        EXPECT_NE(in_list, std::ranges::find(unlisted, method.name) != std::end(unlisted));
    }
}

TEST_F(RouterTest, WrongMethodOnKnownPathIs405)
{
    // Each row is method, target and the expected Allow value. HEAD is allowed where GET is, while
    // /rpc takes POST alone and so refuses HEAD as well.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"PUT", "/", "GET,HEAD"}, {"POST", "/editor", "GET,HEAD"}, {"DELETE", "/edit", "GET,HEAD"},
        {"GET", "/rpc", "POST"},   {"HEAD", "/rpc", "POST"},
    };
    for (auto [method, target, allow] : cases) {
        auto res = call(router, method, target);
        EXPECT_EQ(res.status, 405) << method << " " << target;
        EXPECT_EQ(*res.header("allow"), allow);
        EXPECT_EQ(res.body, "");
        expect_chain_headers(res);
    }
}

TEST_F(RouterTest, RpcAnswersItsFixedError)
{
    // The text has no id member although the request below sends one, and an empty body gets the
    // same bytes.
    const std::string fixed =
        R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";
    auto res = call(router, "POST", "/rpc", {}, {R"({"jsonrpc":"2.0","id":"1","method":"x"})"});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, fixed);
    EXPECT_EQ(*res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(call(router, "POST", "/rpc").body, fixed);

    // 2097152 is 2 * 1024 * 1024, the largest body accepted. Sent as chunks of 1000000 and 1097152
    // bytes it still passes; one byte more in a second chunk makes 2097153 and gives 413, so the
    // limit counts the sum of the chunks and not each by itself.
    std::string limit(2097152, 'a');
    EXPECT_EQ(call(router, "POST", "/rpc", {}, {limit.substr(0, 1000000), limit.substr(1000000)}).status, 200);
    auto big = call(router, "POST", "/rpc", {}, {limit, "b"});
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    // The byte 0xff cannot occur in UTF-8, so decoding stops at index 0 with one invalid byte.
    auto bad = call(router, "POST", "/rpc", {}, {"\xff"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(RouterTest, DavNeedsCredentialsButVaryIsAppended)
{
    auto res = call(router, "GET", "/dav/notes.md");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "Unauthorized");
    expect_chain_headers(res);
    // Counts separate Vary fields, not the names within one: the refusal must carry a single
    // field.
    EXPECT_EQ(res.headers.find_all("vary").size(), 1u);
}

kovo::Headers fields(std::initializer_list<std::pair<const char*, const char*>> list)
{
    kovo::Headers h;
    for (auto [name, value] : list) h.add(name, value);
    return h;
}

TEST_F(RouterTest, RequestsNamingAForeignHostAreRefusedBeforeRouting)
{
    // OPTIONS and POST /rpc are the telling rows: without a foreign Host they answer 200 in the
    // tests above, so 403 here shows that the Host is checked before either is handled.
    for (auto [method, target] : {std::pair{"GET", "/"}, {"OPTIONS", "/dav/a.txt"}, {"PROPFIND", "/dav"}, {"POST", "/rpc"}}) {
        auto res = call(router, method, target, fields({{"Host", "attacker.example:8080"}}));
        SCOPED_TRACE(std::string(method) + " " + target);
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body, "Host not allowed");
        EXPECT_EQ(*res.header("content-type"), "text/plain; charset=utf-8");
        expect_chain_headers(res);
    }
    EXPECT_EQ(call(router, "GET", "/", fields({{"Host", "localhost:8080"}})).status, 200);
}

TEST_F(RouterTest, ForeignOriginsAreRefusedOnDavBeforeAuthentication)
{
    // The Host is accepted, so only the Origin can cause the refusal. It is a loopback address
    // too, but differs from the Host in address and port, and that is enough to make it foreign.
    auto foreign = fields({{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.2:9000"}});
    for (const char* method : {"GET", "PUT", "DELETE", "PROPFIND"}) {
        auto res = call(router, method, "/dav/a.txt", foreign);
        EXPECT_EQ(res.status, 403) << method;
        EXPECT_EQ(res.body, "Origin not allowed");
        expect_chain_headers(res);
    }
    EXPECT_EQ(call(router, "OPTIONS", "/dav/a.txt", foreign).status, 200);  // the preflight stays as it was
    EXPECT_EQ(call(router, "GET", "/", foreign).status, 200);               // pages are not the user's files
    auto own = fields({{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}});
    // A 401 shows that the request got past the Origin check and stopped only at the missing
    // credentials.
    EXPECT_EQ(call(router, "GET", "/dav/a.txt", own).status, 401);
}

TEST_F(RouterTest, ContentAnswersAreSandboxed)
{
    kovo::Args args;
    args.content_dir = (std::filesystem::temp_directory_path() / "kovo-router-test").string();
    // Guest access lets /dav requests through without a 401, and the file API has to be on for the
    // /api rows to reach its handlers.
    args.dav_guest = true;
    args.file_api = true;
    auto guest = kovo::make_router(kovo::make_app_state(args));
    // The sandbox depends on method and path together: GET on /dav has it and PROPFIND on the same
    // path does not. Statuses are not checked, since the named files were never stored.
    for (auto [method, target, sandboxed] :
         {std::tuple{"GET", "/dav/a.html", true}, {"HEAD", "/dav/a.html", true}, {"GET", "/dav", true},
          {"GET", "/api/file?path=a.html", true}, {"GET", "/api/files", false},
          {"PROPFIND", "/dav", false}, {"GET", "/", false}, {"GET", "/favicon.svg", false}}) {
        auto res = call(guest, method, target);
        SCOPED_TRACE(std::string(method) + " " + target);
        auto policies = res.headers.find_all("content-security-policy");
        // Must be an ASSERT: it ends the test before policies[0] would index an empty result.
        ASSERT_FALSE(policies.empty());
        EXPECT_EQ(policies[0], "frame-ancestors *");
        // The sandbox arrives as a second policy field. Browsers enforce all policies they
        // receive, so it adds to frame-ancestors instead of replacing it.
        EXPECT_EQ(policies.size(), sandboxed ? 2u : 1u);
        if (sandboxed) {
            EXPECT_EQ(policies[1], "sandbox");
            EXPECT_EQ(*res.header("x-content-type-options"), "nosniff");
        }
    }
}

// Without the file API its load path is an unknown path like any other: the fallback's answer, unchanged.
TEST_F(RouterTest, WithoutTheFileApiItsPathIsTheFallbacks)
{
    auto api = call(router, "GET", "/api/file?path=a.html");
    auto other = call(router, "GET", "/api/other");
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, other.body);
    // Equal sizes are a precondition of the loop, which tests only the first iterator against its
    // end.
    ASSERT_EQ(api.headers.size(), other.headers.size());
    for (auto a = api.headers.begin(), o = other.headers.begin(); a != api.headers.end(); ++a, ++o) {
        EXPECT_EQ(a->name, o->name);
        EXPECT_EQ(a->value, o->value);
    }
}

// Pages, assets and WebDAV serve clients on the allow-list only; the check comes before the handler's own.
TEST(RouterAllowList, RefusesOutsidersBeforeAnyHandler)
{
    auto router_allowing = [](const char* ip) {
        kovo::Args args;
        args.content_dir = (std::filesystem::temp_directory_path() / "kovo-router-test").string();
        args.dav_guest = true;
        args.allowed_ips = {ip};
        return kovo::make_router(kovo::make_app_state(args));
    };
    auto refusing = router_allowing("10.1.2.3");
    auto admitting = router_allowing("127.0.0.1");  // the address call() connects from
    // Unknown names are in the list on purpose: an outsider gets the same 403 for them as for a
    // real page, so the answer does not tell which paths exist.
    for (const char* target : {"/", "/editor", "/edit", "/favicon.svg", "/x..y", "/missing", "/dav/notes.md"}) {
        SCOPED_TRACE(target);
        auto refused = call(refusing, "GET", target);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, "Access denied");
        EXPECT_EQ(*refused.header("content-type"), "text/plain; charset=utf-8");
        // Once admitted, the targets answer with different statuses, so the loop asks only that it
        // is not the refusal.
        EXPECT_NE(call(admitting, "GET", target).status, 403);
    }
    EXPECT_EQ(call(refusing, "GET", "/favicon.svg?v=2").status, 403);
    EXPECT_EQ(call(admitting, "GET", "/favicon.svg").status, 200);
    EXPECT_EQ(call(refusing, "POST", "/rpc").status, 200);  // the RPC endpoint checks nothing
    EXPECT_EQ(call(refusing, "PUT", "/").status, 405);       // nor does a wrong method
}

}  // namespace
