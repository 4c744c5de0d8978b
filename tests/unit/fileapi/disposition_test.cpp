#include "fileapi/disposition.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Disposition, QuotedFormCannotBeBrokenAndExtendedFormIsExact)
{
    struct Case {
        const char* name;
        const char* disposition;
    };
    const Case cases[] = {
        {"notes.md", "attachment; filename=\"notes.md\"; filename*=UTF-8''notes.md"},
        {"a b.md", "attachment; filename=\"a b.md\"; filename*=UTF-8''a%20b.md"},
        // One "_" per character outside ASCII, however many bytes it has.
        {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80.txt",
         "attachment; filename=\"_t_ _.txt\"; filename*=UTF-8''%C3%A9t%C3%A9%20%F0%9F%98%80.txt"},
        // Quotes, backslashes and control bytes cannot end the quoted form or start a header line.
        {"say \"hi\"\\.md", "attachment; filename=\"say _hi__.md\"; filename*=UTF-8''say%20%22hi%22%5C.md"},
        {"a\r\nb", "attachment; filename=\"a__b\"; filename*=UTF-8''a%0D%0Ab"},
        {"100%;x=y", "attachment; filename=\"100%;x=y\"; filename*=UTF-8''100%25%3Bx%3Dy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kovo::fileapi::attachment_disposition(c.name), c.disposition);
    }
}

}  // namespace
