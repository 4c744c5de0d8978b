/*
 * Checks the conversion between seconds since 1970 and HTTP date text in both directions, and the
 * writing of RFC 3339 times with a fraction. Formatting and parsing are each compared with fixed
 * pairs before they are run against each other, since a mistake made the same way in both would
 * survive a round trip.
 */
#include "common/http_date.hpp"

#include <gtest/gtest.h>

namespace kovo {
namespace {

constexpr std::int64_t nov_6_1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdate)
{
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http_date(nov_6_1994), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(1709294405), "Fri, 01 Mar 2024 12:00:05 GMT");
    EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // Division that rounds toward zero would give day 0 and a negative time of day; the split has
    // to round down, to day -1 and 23:59:59.
    EXPECT_EQ(http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDate, ParsesTheThreeForms)
{
    // The two-digit years 94 and 24 mean 1994 and 2024. The third form pads a one-digit day with a
    // second space.
    const std::pair<std::string_view, std::int64_t> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov_6_1994},
        {"Sun Nov  6 08:49:37 1994", nov_6_1994},
        {"Fri Mar 01 12:00:05 2024", 1709294405},
        {"Friday, 01-Mar-24 12:00:05 GMT", 1709294405},
        {"  Thu, 01 Jan 1970 00:00:00 GMT ", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(std::string(text));
        auto got = parse_http_date(text);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, seconds);
    }
}

TEST(HttpDate, RefusesMalformedDates)
{
    // Year length belongs to the form: two digits fail in the first and four in the second.
    for (std::string_view text : {
             "",
             "yesterday",
             "Sun, 06 Nov 1994 08:49:37",      // no zone
             "Sun, 06 Nov 1994 08:49:37 UTC",  // only GMT
             "Sun, 6 Nov 1994 08:49:37 GMT",   // day needs two digits
             "Sun, 06 nov 1994 08:49:37 GMT",  // month names are case-sensitive
             "Sun, 06 Nov 94 08:49:37 GMT",
             "Sun, 31 Feb 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 24:00:00 GMT",
             "Sun, 06 Nov 1994 08:60:00 GMT",
             "Sun, 06 Nov 1994 08:49:37 GMTx",
             "Sun, 29 Feb 1900 00:00:00 GMT",  // 1900 was no leap year
             "Sunday, 06-Nov-1994 08:49:37 GMT",
             "Sun Nov 6 08:49:37 1994",
             "1994-11-06T08:49:37Z",
         }) {
        EXPECT_FALSE(parse_http_date(text)) << text;
    }
}

TEST(HttpDate, RoundTrips)
{
    // The last value is 31 Dec 9999 23:59:59, the latest second that four year digits can hold.
    for (std::int64_t t : {std::int64_t{0}, nov_6_1994, std::int64_t{1709294405}, std::int64_t{4102444799},
                           std::int64_t{253402300799}})
        EXPECT_EQ(parse_http_date(http_date(t)), t) << t;
}

TEST(Rfc3339, WritesFractionOnlyAsPreciseAsNeeded)
{
    // The fraction has no digits, three, six or nine, the fewest that lose nothing: 1'000 ns needs
    // six, 7 ns all nine.
    const struct {
        std::int64_t sec, nsec;
        std::string_view text;
    } cases[] = {
        {1709294405, 0, "2024-03-01T12:00:05+00:00"},
        {1709294405, 250'000'000, "2024-03-01T12:00:05.250+00:00"},
        {1709294405, 1'000'000, "2024-03-01T12:00:05.001+00:00"},
        {1709294405, 123'456'000, "2024-03-01T12:00:05.123456+00:00"},
        {1709294405, 1'000, "2024-03-01T12:00:05.000001+00:00"},
        {1709294405, 123'456'789, "2024-03-01T12:00:05.123456789+00:00"},
        {1709294405, 7, "2024-03-01T12:00:05.000000007+00:00"},
        {0, 0, "1970-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(c.sec, c.nsec), c.text);
}

}  // namespace
}  // namespace kovo
