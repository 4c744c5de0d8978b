#include "server/router.hpp"

#include "support/in_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using kovo::testing::call;

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovo::Args args;
        args.content_dir = (std::filesystem::temp_directory_path() / "kovo-router-test").string();
        args.dav_pass = "pw";
        router = kovo::make_router(kovo::make_app_state(args));
    }
    kovo::Handler router;
};

void expect_chain_headers(const kovo::testing::Collected& res)
{
    EXPECT_EQ(*res.header("x-frame-options"), "ALLOWALL");
    EXPECT_EQ(*res.header("content-security-policy"), "frame-ancestors *");
    EXPECT_EQ(*res.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(*res.header("access-control-allow-origin"), "*");
}

TEST_F(RouterTest, EveryOptionsIsAPreflight)
{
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
        EXPECT_EQ(res.headers.contains("DAV"), std::string_view(target).starts_with("/dav"));
    }
    auto dav = call(router, "OPTIONS", "/dav/");
    EXPECT_EQ(*dav.header("DAV"), "1, 2, sabredav-partialupdate");
    EXPECT_EQ(*dav.header("MS-Author-Via"), "DAV");
}

TEST_F(RouterTest, WrongMethodOnKnownPathIs405)
{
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
    const std::string fixed =
        R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";
    auto res = call(router, "POST", "/rpc", {}, {R"({"jsonrpc":"2.0","id":"1","method":"x"})"});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, fixed);
    EXPECT_EQ(fixed.size(), 99u);
    EXPECT_EQ(*res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(call(router, "POST", "/rpc").body, fixed);

    std::string limit(2097152, 'a');
    EXPECT_EQ(call(router, "POST", "/rpc", {}, {limit.substr(0, 1000000), limit.substr(1000000)}).status, 200);
    auto big = call(router, "POST", "/rpc", {}, {limit, "b"});
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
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
    EXPECT_EQ(res.headers.find_all("vary").size(), 1u);
}

}  // namespace
