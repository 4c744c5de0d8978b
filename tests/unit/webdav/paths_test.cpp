/*
 * Tables of targets and paths check the mapping between request targets and resource paths in both
 * directions. A target is decoded, normalised and checked for the /dav prefix, and comes out as a
 * path or as an error with a status; the way back puts the prefix on and percent-encodes. A round
 * trip ties the two together, and input that is already decoded is held to the same length limits.
 * The tests share no state and can run in any order.
 */
#include "webdav/paths.hpp"

#include "files/decoded_path.hpp"

#include <gtest/gtest.h>

namespace kovo::webdav {
namespace {

struct PathCase {
    std::string_view target;
    // Left empty for refused targets, where it is not compared.
    std::string_view path;
    int status;  // 0 = accepted
};

// A path that leaves /dav but stays at or below the root is a 502, and one that climbs above the
// root is a 403. In "/dav/../../x" the first ".." takes away "dav" and the second has nothing left
// to take, while "/dav/.." just arrives at the root.
const PathCase path_cases[] = {
    {"/dav", "/", 0},
    {"/dav/", "/", 0},
    {"/dav/a/b.txt", "/a/b.txt", 0},
    {"/dav/dir/", "/dir/", 0},
    {"/dav//a/./b/", "/a/b/", 0},
    {"/dav/a/../b.txt", "/b.txt", 0},
    {"/dav/a/%2e%2E/b.txt", "/b.txt", 0},
    {"/dav/a/..", "/", 0},
    {"/dav/%C3%bc.txt", "/\xC3\xBC.txt", 0},
    {"/dav/a+b%26c", "/a+b&c", 0},
    {"/dav/100%", "/100%", 0},           // "%" without two hex digits stays literal
    {"/dav/%zz%4", "/%zz%4", 0},
    {"/dav/%2e", "/", 0},                // decoded "." is skipped
    {"/%64av/x", "/x", 0},               // the prefix is compared after decoding
    {"/dav/..", "", 502},
    {"/dav/%2E%2E/x", "", 502},
    {"/davx", "", 502},
    {"/dav%2Fx", "", 400},
    {"/", "", 502},
    {"/other/x", "", 502},
    {"/dav/../../x", "", 403},
    {"/..", "", 403},
    {"/dav/a%2Fb", "", 400},
    {"/dav/a%2fb", "", 400},
    {"/dav/a%00b", "", 400},
    {"/dav/a\x80", "", 400},
    {"/dav/a\x1F", "", 400},
    {"/dav/a\x7F", "", 400},
    {"/dav/a#b", "", 400},
    {"/dav/a b", "/a b", 0},             // a raw space is inside 0x20-0x7E
    {"dav/x", "", 400},
    {"", "", 400},
};

TEST(ResourcePath, NormalisesOrRefuses)
{
    for (const auto& c : path_cases) {
        SCOPED_TRACE(std::string(c.target));
        auto got = to_resource_path(c.target);
        // This has to be an assertion that stops the test, since the lines below read either the
        // path or the error.
        ASSERT_EQ(bool(got), c.status == 0);
        if (got) {
            EXPECT_EQ(*got, c.path);
        } else {
            EXPECT_EQ(got.error().status, c.status);
            EXPECT_TRUE(got.error().must_close);
        }
    }
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The bounds hold for the path that is left: ".." that brings a path back under them lets it pass, a
// percent-encoded name counts by its decoded bytes, and a target too long is refused before its pieces
// are looked at (it would be a 400 otherwise).
TEST(ResourcePath, BoundedInSegmentsAndBytes)
{
    const std::string name_4095 = repeated("n", 4095);
    // The limits are 255 segments, 4096 decoded bytes with the leading slash, and 8192 bytes of
    // target. 300 segments less 45 steps up leave 255, which passes. 1000 decoded bytes, two
    // slashes and 3094 more make exactly 4096. "/dav/" with 4093 times "./" and "x" is 5 + 8186 +
    // 1 = 8192 bytes.
    const struct {
        std::string target;
        int status;
    } cases[] = {
        {"/dav" + repeated("/a", 255), 0},
        {"/dav" + repeated("/a", 255) + "/", 0},
        {"/dav" + repeated("/a", 256), 414},
        {"/dav" + repeated("/a", 300) + repeated("/..", 45), 0},
        {"/dav/" + name_4095, 0},
        {"/dav/" + name_4095 + "n", 414},
        {"/dav/" + repeated("%41", 2000), 0},  // 6005 bytes as sent, 2001 decoded
        {"/dav/" + repeated("%41", 1000) + "/" + repeated("n", 3094), 0},
        {"/dav/" + repeated("%41", 1000) + "/" + repeated("n", 3095), 414},
        {"/dav/" + repeated("./", 4093) + "x", 0},  // 8192 bytes of target
        {"/dav/" + repeated("./", 4093) + "xy", 414},
        {"/dav/" + repeated("./", 4093) + "x%00", 414},
        {"/dav/" + repeated("a/", 30000), 414},
    };
    for (const auto& c : cases) {
        // Only the start is shown, as the longest target here has over 60000 bytes.
        SCOPED_TRACE(c.target.substr(0, 40) + "... (" + std::to_string(c.target.size()) + " bytes)");
        auto got = to_resource_path(c.target);
        ASSERT_EQ(bool(got), c.status == 0);
        if (!got) {
            EXPECT_EQ(got.error().status, c.status);
            EXPECT_TRUE(got.error().must_close);
        }
    }
}

TEST(DecodedPath, BoundedAsRequestPaths)
{
    EXPECT_TRUE(files::normalise_decoded_path(repeated("a/", 255)));
    EXPECT_EQ(files::normalise_decoded_path(repeated("a/", 256)).error().status, 414);
    // The input has no leading slash, so 4095 bytes here match the 4096 allowed for a path with
    // one.
    EXPECT_TRUE(files::normalise_decoded_path(repeated("n", 4095)));
    EXPECT_EQ(files::normalise_decoded_path(repeated("n", 4096)).error().status, 414);
    EXPECT_EQ(files::normalise_decoded_path(repeated("a/", 30000)).error().status, 414);
}

TEST(ResourceUrl, EncodesAllButUnreservedAndSlash)
{
    // The last path contains a null byte, so its length of 4 is given; a view made from the bare
    // literal would end after the slash.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/dav/"},
        {"/\xC3\xBC.txt", "/dav/%C3%BC.txt"},
        {"/a+b&c.txt", "/dav/a%2Bb%26c.txt"},
        {"/my notes/x y.md", "/dav/my%20notes/x%20y.md"},
        {"/AZaz09-._~/", "/dav/AZaz09-._~/"},
        {"/%#?:@!", "/dav/%25%23%3F%3A%40%21"},
        {std::string_view("/\x00\x7F\xFF", 4), "/dav/%00%7F%FF"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(resource_url(path), url);
}

TEST(ResourceUrl, RoundTripsThroughNormalisation)
{
    for (std::string_view path : {"/\xC3\xBC.txt", "/a+b&c.txt", "/sp ace/%25/", "/x%2Fy"}) {
        // "/x%2Fy" holds a literal percent sign. It is sent as "/dav/x%252Fy" and decoded once, so
        // it comes back as the same text and not as an encoded slash, which would be refused.
        auto back = to_resource_path(resource_url(path));
        ASSERT_TRUE(back) << path;
        EXPECT_EQ(*back, path);
    }
}

TEST(WithoutTrailingSlash, KeepsTheRoot)
{
    // The root is the exception: without its slash nothing would be left of the path.
    EXPECT_EQ(without_trailing_slash("/"), "/");
    EXPECT_EQ(without_trailing_slash("/a/"), "/a");
    EXPECT_EQ(without_trailing_slash("/a"), "/a");
}

}  // namespace
}  // namespace kovo::webdav
