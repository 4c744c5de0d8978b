/*
 * Looks up the media type of each name in a table through media_type_for() and compares it with
 * the expected one. Only the extension of the last path segment counts, in either letter case, and
 * other names get the general binary type.
 */
#include "common/media_types.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct TypeCase {
    std::string_view name;
    std::string_view type;
};

constexpr std::string_view octets = "application/octet-stream";

// "archive.tar.gz" is judged by "gz" alone. "x.js/" ends in an empty segment, so its "js" does not
// count.
constexpr TypeCase type_cases[] = {
    {"editor-component.bundle.js", "text/javascript"},
    {"favicon.svg", "image/svg+xml"},
    {"index.html", "text/html"},
    {"vendor/bootstrap/5.3.2/css/bootstrap.min.css", "text/css"},
    {"a.TXT", "text/plain"},
    {"notes.Md", "text/markdown"},
    {"archive.tar.gz", "application/gzip"},
    {".bashrc", octets},            // a leading dot alone is no extension
    {"dir/.bashrc", octets},
    {"dir.d/README", octets},       // a dot in an earlier segment does not count
    {"file.", octets},
    {"", octets},
    {"x.unknownextension", octets},
    {"x.js/", octets},
};

TEST(MediaTypes, ByExtensionOfLastSegment)
{
    for (const auto& c : type_cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(kovo::media_type_for(c.name), c.type);
    }
}

}  // namespace
