/*
 * Pins how a request target becomes a resource path, and how repeated query values are read.
 * resource_path_of returns either a normalised path starting with "/" or an error with a status
 * and a reason; query_values returns the decoded values of one key. Decoding comes before
 * normalising, so an encoded ".." or "/" acts like a plain one.
 */
#include "fileapi/query_path.hpp"

#include <gtest/gtest.h>

namespace {

using kovo::fileapi::query_values;
using kovo::fileapi::resource_path_of;

struct PathCase {
    const char* target;
    const char* resource_path;  // null when refused
    int status = 0;             // the refusal's
};

TEST(QueryPath, DecodesAsThePageEncodesAndNormalisesAsWebdav)
{
    // Paths that climb above the root give 403, while control bytes and text that is not UTF-8
    // give 400. In "a%2F..%2F..%2Fb" the first ".." undoes "a" and the second leaves the root, so
    // it is refused; "a%2F..%2Fb.md" stays inside and gives "/b.md".
    const PathCase cases[] = {
        {"/api/files", "/"},
        {"/api/files?path=", "/"},
        {"/api/files?other=1", "/"},
        {"/api/file?path=README.md", "/README.md"},
        {"/api/file?path=docs%2Fnotes%2Fa.md", "/docs/notes/a.md"},
        {"/api/file?path=/docs/a.md", "/docs/a.md"},   // one leading "/" tolerated
        {"/api/files?path=docs/", "/docs"},            // and a trailing one
        {"/api/file?path=a+b.md", "/a b.md"},          // "+" is a space, as in URLSearchParams
        {"/api/file?path=a%2Bb%26c.md", "/a+b&c.md"},
        {"/api/file?path=100%25.md", "/100%.md"},      // decoded once only
        {"/api/file?path=100%.md", "/100%.md"},        // a lone "%" stays
        {"/api/file?path=%23x.md", "/#x.md"},
        {"/api/file?path=%C3%BC.md", "/\xc3\xbc.md"},
        {"/api/file?x=1&path=b.md&path=c.md", "/b.md"},  // the first value counts
        {"/api/file?p%61th=k.md", "/k.md"},              // keys are decoded too
        {"/api/file?path=a%2F..%2Fb.md", "/b.md"},
        {"/api/file?path=.%2Fa.md", "/a.md"},
        {"/api/file?path=..", nullptr, 403},
        {"/api/file?path=a%2F..%2F..%2Fb", nullptr, 403},
        {"/api/file?path=%2E%2E%2Fetc%2Fpasswd", nullptr, 403},
        {"/api/file?path=a%00b", nullptr, 400},
        {"/api/file?path=a%0Ab", nullptr, 400},
        {"/api/file?path=a%7Fb", nullptr, 400},
        {"/api/file?path=%FF.md", nullptr, 400},        // not UTF-8
        {"/api/file?path=%C3", nullptr, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto path = resource_path_of(c.target);
        if (c.resource_path) {
            ASSERT_TRUE(path);
            EXPECT_EQ(*path, c.resource_path);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().status, c.status);
            EXPECT_FALSE(path.error().reason.empty());
        }
    }
}

TEST(QueryPath, EveryValueOfAKeyInTheOrderSent)
{
    using Values = std::vector<std::string>;
    // A key without "=" still counts and yields an empty value, hence the fourth entry.
    EXPECT_EQ(query_values("path=a&x=1&path=b%20c&p%61th=d+e&path", "path"), (Values{"a", "b c", "d e", ""}));
    // The empty parts between and after "&" add nothing.
    EXPECT_EQ(query_values("x=1&&", "path"), Values{});
    EXPECT_EQ(query_values("", "path"), Values{});
}

}  // namespace
