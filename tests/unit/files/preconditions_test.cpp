/*
 * Tests the decision on conditional request headers, and the parsing and comparing of entity tags
 * beneath it. Each row of the table names header fields, a file state and a method; headers_of and
 * meta_for turn them into the arguments of http_preconditions, whose answer is 0 to go on, or the
 * status to send. All states derive from one fixed metadata record, so tags and dates can be
 * compared exactly.
 */
#include "files/preconditions.hpp"

#include "common/http_date.hpp"

#include <gtest/gtest.h>

namespace kovo::files {
namespace {

using storage::Kind;
using storage::Metadata;
using storage::Time;
using storage::entity_tag;

constexpr std::int64_t modified = 1709294405;  // Fri, 01 Mar 2024 12:00:05 GMT

// Every field is fixed, so repeated calls describe the same file and give the same tag; only the
// fraction of a second can differ.
Metadata file_meta(std::int64_t nsec = 0)
{
    Metadata meta;
    meta.kind = Kind::file;
    meta.size = 1024;
    meta.inode = 6699;
    meta.mtime = Time{modified, nsec};
    return meta;
}

std::string quoted_tag(const Metadata& meta) { return "\"" + entity_tag(meta).value_or("?") + "\""; }

enum class State { missing, file, file_with_fraction, no_mtime };

// Null stands for a file that does not exist. The others are function statics, so the pointers
// stay valid after the return.
const Metadata* meta_for(State state)
{
    static const Metadata file = file_meta();
    // Half a second past the whole one, for the rows where an HTTP date, which has no fraction,
    // must still count as equal.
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
    // The tag is that of State::file, whichever state the row uses. On a missing file "$tag" is
    // thus a well-formed tag that has nothing to match.
    const std::string tag = quoted_tag(file_meta());
    Headers headers;
    // Taken by copy because the placeholder is replaced in the value itself.
    for (auto [name, value] : fields) {
        // Four is the length of "$tag", and only its first occurrence is replaced. The tag brings
        // its own quotes, so "W/$tag" becomes a complete weak tag.
        if (auto at = value.find("$tag"); at != std::string::npos) value.replace(at, 4, tag);
        headers.add(name, value);
    }
    return headers;
}

struct PreconditionCase {
    const char* what;
    // An initializer_list does not own its elements; their array lives on because the table itself
    // is initialised from these braces.
    std::initializer_list<std::pair<std::string, std::string>> fields;
    State state;
    const char* method;
    int status;
};

// Both dates must stay above the table: globals of one source file are initialised in order, and
// the rows copy these strings.
const std::string at_modified = http_date(modified);
const std::string before_modified = http_date(modified - 1);

// A failed condition gives 412, except that if-none-match and if-modified-since give 304 on GET
// and HEAD. A header that cannot be parsed counts as absent: in "\"other\", abc" the bad second
// part voids the whole list, so the PUT goes on, while "\"other\"" alone stops it. Dates compare
// in whole seconds: a file changed at 12:00:05.5 is unmodified since 12:00:05, but modified since
// 12:00:04.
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
    // Stops here when there is no tag, since "$tag" would then become "?" in quotes and the rows
    // that use it would fail for a misleading reason.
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
    // An empty tag is still a tag, unlike the empty string in the list below.
    EXPECT_TRUE(parse_entity_tag("\"\""));
    // Refused are missing or unbalanced quotes, a quote inside the tag, a lower-case "w/" and a
    // second tag after the first.
    for (std::string_view bad : {"abc", "\"abc", "\"a\"b\"", "w/\"abc\"", "\"a\" \"b\"", ""})
        EXPECT_FALSE(parse_entity_tag(bad)) << bad;
    EXPECT_TRUE(strong_match(*strong, std::string("abc")));
    // The text is equal, so the weak mark alone prevents the match.
    EXPECT_FALSE(strong_match(*weak, std::string("abc")));
    // A file without a known tag matches nothing.
    EXPECT_FALSE(strong_match(*strong, std::nullopt));
}

}  // namespace
}  // namespace kovo::files
