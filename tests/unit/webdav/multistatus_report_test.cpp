/*
 * Checks how a list of item results becomes the answer to a request. A single result for the
 * request's own path is given as a plain status or as an error, and the other lists tested here
 * become a 207 with an XML body. Item paths go in without the "/dav" prefix and come out as hrefs
 * with it.
 */
#include "webdav/multistatus_report.hpp"

#include <gtest/gtest.h>

namespace kovo::webdav {
namespace {

TEST(MultistatusReport, LoneOwnItemIsAPlainAnswer)
{
    struct Case {
        std::string own, item;
        HttpError status;
    };
    // The second member of a status says whether the connection must close, and it has to reach
    // the caller unchanged.
    const Case cases[] = {
        {"/d/", "/d/", {204}},
        {"/d", "/d/", {204}},  // compared without the trailing "/"
        {"/f.txt", "/f.txt", {201}},
        {"/f.txt", "/f.txt", {403, false}},
        {"/f.txt", "/f.txt", {502, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item + " " + std::to_string(c.status.status));
        auto got = report_answer(c.own, {{c.item, c.status}});
        // A failure comes back as the error side of the result, which has no answer to look into,
        // so the checks further down are skipped.
        if (c.status.status >= 400) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().status, c.status.status);
            EXPECT_EQ(got.error().must_close, c.status.must_close);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status.status);
        EXPECT_EQ(std::get<std::string>(got->body), "");
        EXPECT_FALSE(got->headers.contains("content-type"));
    }
}

TEST(MultistatusReport, OtherReportsAreIndentedMultistatus)
{
    // Items keep their order. The blank in the name becomes "%20", a 204 is written as "200 OK",
    // and 599, which has no reason phrase, ends after the number.
    auto got = report_answer("/d/", {{"/d/a b.txt", {403}}, {"/d/sub/", {204}}, {"/d/x", {599}}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 207);
    ASSERT_TRUE(got->headers.contains("content-type"));
    EXPECT_EQ(*got->headers.find("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(std::get<std::string>(got->body),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<D:multistatus xmlns:D=\"DAV:\">\n"
              "  <D:response>\n"
              "    <D:href>/dav/d/a%20b.txt</D:href>\n"
              "    <D:status>HTTP/1.1 403 Forbidden</D:status>\n"
              "  </D:response>\n"
              "  <D:response>\n"
              "    <D:href>/dav/d/sub/</D:href>\n"
              "    <D:status>HTTP/1.1 200 OK</D:status>\n"
              "  </D:response>\n"
              "  <D:response>\n"
              "    <D:href>/dav/d/x</D:href>\n"
              "    <D:status>HTTP/1.1 599</D:status>\n"
              "  </D:response>\n"
              "</D:multistatus>\n");
}

TEST(MultistatusReport, LoneItemForAnotherPathIsStillAMultistatus)
{
    // The 404 belongs to a member and not to "/d/" itself, so the result is a value with status
    // 207 rather than an error.
    auto got = report_answer("/d/", {{"/d/f", {404}}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 207);
    EXPECT_NE(std::get<std::string>(got->body).find("<D:status>HTTP/1.1 404 Not Found</D:status>"),
              std::string::npos);
}

}  // namespace
}  // namespace kovo::webdav
