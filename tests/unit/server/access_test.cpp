/*
 * Checks who gets in: Base64 decoding, the Basic credentials built on it, the list of allowed
 * addresses and the two refusal responses. The functions are called directly with an AppState made
 * by state_with, so no server or socket is needed.
 */
#include "server/access.hpp"
#include "server/base64.hpp"

#include <gtest/gtest.h>

namespace {

using kovo::AppState;
using kovo::Headers;

TEST(Base64, DecodesOnlyCanonicalStandardText)
{
    const std::pair<const char*, const char*> good[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"YWUkaM59x0YpbvG0", "admin:secret"}, {"+/+/", "\xfb\xff\xbf"},
    };
    for (auto [in, out] : good) {
        auto got = kovo::decode_base64(in);
        ASSERT_TRUE(got) << in;
        EXPECT_EQ(*got, out);
    }
    // Besides bad characters and padding, this covers unused bits that are not zero: "Zg==" is
    // "f", but "Zh==" sets a bit beyond that byte, and "Zm9=" does the same after two bytes.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "-_==", "====", "Z===", "Zg==Zg==", "Zm=v"})
        EXPECT_FALSE(kovo::decode_base64(bad)) << bad;
}

// Puts addresses straight into the state without the command line parser; make_address throws if
// one is malformed.
AppState state_with(std::optional<std::string> pass, std::vector<const char*> ips = {}, std::string user = "admin")
{
    kovo::Args args;
    args.dav_user = std::move(user);
    args.dav_pass = std::move(pass);
    AppState s{args};
    for (auto ip : ips) s.allowed_ips.insert(boost::asio::ip::make_address(ip));
    return s;
}

// Passing nullopt leaves the Authorization field out altogether, which differs from sending an
// empty one.
bool accepts(const AppState& s, std::optional<std::string> authorization)
{
    Headers h;
    if (authorization) h.add("Authorization", *authorization);
    return bool(kovo::check_basic_auth(s, h));
}

TEST(BasicAuth, AcceptsOnlyExactCredentials)
{
    // The password holds colons itself, so only the first colon of the decoded text may separate
    // user and password.
    auto s = state_with("se:cr:et");
    EXPECT_TRUE(accepts(s, "Basic YWRtaW46c2U6Y3I6ZXQ="));  // admin:se:cr:et
    const std::optional<std::string> refused[] = {
        std::nullopt,
        "basic YWRtaW46c2U6Y3I6ZXQ=",
        "Basic  YWRtaW46c2U6Y3I6ZXQ=",
        "Basic YWRtaW46c2U6Y3I6ZXQ",     // padding missing
        "Basic YWRtaW46c2U6Y3I6ZXg=",    // admin:se:cr:ex
        "Basic YWRtaW4=",                // no colon
        "Basic QURNSU46c2U6Y3I6ZXQ=",    // ADMIN:se:cr:et
        "Basic /w==",                    // not UTF-8
        "Basic YWRtaW46c2U6Y3I6ZXQ=\x01",
    };
    for (const auto& r : refused) EXPECT_FALSE(accepts(s, r)) << r.value_or("(none)");

    // An empty user name is a valid setting and matches only when the text before the colon is
    // empty too.
    AppState empty_user = state_with("x", {}, "");
    EXPECT_TRUE(accepts(empty_user, "Basic Ong="));  // ":x"
    EXPECT_FALSE(accepts(s, "Basic Ong="));
}

TEST(AllowList, ComparesFamilyAndBits)
{
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    tcp::endpoint v4(make_address("127.0.0.1"), 5000);
    EXPECT_TRUE(kovo::is_ip_allowed(state_with("x"), v4));
    // With an empty list everyone is allowed, even a peer whose address is unknown; once the list
    // has an entry, an unknown peer is refused, as the last check shows.
    EXPECT_TRUE(kovo::is_ip_allowed(state_with("x"), std::nullopt));
    EXPECT_TRUE(kovo::is_ip_allowed(state_with("x", {"127.0.0.1"}), v4));
    EXPECT_FALSE(kovo::is_ip_allowed(state_with("x", {"::1"}), v4));
    // The IPv4-mapped IPv6 form is a different address and is not converted before comparing.
    EXPECT_FALSE(kovo::is_ip_allowed(state_with("x", {"::ffff:127.0.0.1"}), v4));
    EXPECT_FALSE(kovo::is_ip_allowed(state_with("x", {"127.0.0.1"}), std::nullopt));
}

TEST(Refusals, ExactAnswers)
{
    auto denied = kovo::access_denied();
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(*denied.headers.find("content-type"), "text/plain; charset=utf-8");
    // std::get throws if the body holds another alternative, so this also requires an owned
    // string.
    EXPECT_EQ(std::get<std::string>(denied.body), "Access denied");
    auto unauth = kovo::unauthorized();
    EXPECT_EQ(unauth.status, 401);
    EXPECT_EQ(*unauth.headers.find("www-authenticate"), "Basic realm=\"WebDAV\"");
    EXPECT_FALSE(unauth.headers.contains("content-type"));
    EXPECT_EQ(std::get<std::string>(unauth.body), "Unauthorized");
}

}  // namespace
