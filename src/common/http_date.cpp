// HTTP dates and RFC 3339 timestamps, with our own name tables so that no locale can change them.

#include "common/http_date.hpp"

#include "common/text.hpp"

#include <array>
#include <ctime>

namespace kovo {

namespace {

// Turns Unix seconds into HTTP and RFC 3339 text and parses HTTP dates back. Both directions go
// through a day count: writers split seconds into a floored day and a remainder within it, then
// get the calendar date from civil_from_days; the parser tries three layouts in turn over a
// Scanner, checks ranges, and goes back through days_from_civil. The scan functions check only
// shape and names, so their fields must pass the range checks in parse_http_date before use.
constexpr std::array<std::string_view, 7> short_days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexed from 0 while Civil and Fields count months from 1, so scanners add one and the writer
// subtracts one.
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t seconds_per_day = 86400;

struct Civil {
    std::int64_t year;
    int month;  // 1-12
    int day;    // 1-31
};

// Days since 1970-01-01 for a proleptic Gregorian date, and back (era arithmetic, valid for any year).
std::int64_t days_from_civil(Civil c)
{
    // Years start in March here, so January and February belong to the year before and a leap day
    // falls at the year's end, where it shifts no other month.
    std::int64_t y = c.year - (c.month <= 2);
    // Division truncates toward zero, so negative years are shifted first: y = -1 gives era -1 and
    // yoe 399, keeping yoe in 0-399.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
    // April, 61 for May.
    std::int64_t doy = (153 * (c.month + (c.month > 2 ? -3 : 9)) + 2) / 5 + c.day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days; 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2024-03-01: era 5, doe 8766, result 19783.
    return era * 146097 + doe - 719468;
}

Civil civil_from_days(std::int64_t days)
{
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t doe = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
    // doe 146096 becomes 145999, year 399; without it the result would be 400.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of days_from_civil: day 30 gives 0 (March), day 31 gives 1
    // (April).
    std::int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    // Rounds down where plain division rounds toward zero, so second -1 falls in day -1 and leaves
    // a remainder of 86399, not a negative time of day.
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

int days_in_month(std::int64_t year, int month)
{
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

void append_number(std::string& out, std::int64_t value, int width)
{
    // Zeros fill up to `width`; a longer number is written whole, not cut.
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
    out += digits;
}

// Expects 0 to 86399, which callers get by subtracting the floored day.
void append_clock(std::string& out, std::int64_t seconds_in_day)
{
    append_number(out, seconds_in_day / 3600, 2);
    out += ":";
    append_number(out, seconds_in_day / 60 % 60, 2);
    out += ":";
    append_number(out, seconds_in_day % 60, 2);
}

// As few digits as show the fraction exactly: milli-, micro- or nanoseconds; none for a whole second.
void append_fraction(std::string& out, std::int64_t nsec)
{
    if (nsec == 0) return;
    out += ".";
    // Trailing zeros within the chosen width stay: 5'000'000 gives ".005", 1'500'000 gives
    // ".001500".
    if (nsec % 1'000'000 == 0)
        append_number(out, nsec / 1'000'000, 3);
    else if (nsec % 1000 == 0)
        append_number(out, nsec / 1000, 6);
    else
        append_number(out, nsec, 9);
}

// A cursor over a date text; each step consumes on success and reports failure otherwise.
class Scanner {
public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    bool literal(std::string_view s)
    {
        if (!rest_.starts_with(s)) return false;
        rest_.remove_prefix(s.size());
        return true;
    }

    // Exactly `count` digits.
    std::optional<int> number(std::size_t count)
    {
        if (rest_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (rest_[i] < '0' || rest_[i] > '9') return std::nullopt;
            value = value * 10 + (rest_[i] - '0');
        }
        // Consumed only once all digits have passed, so a failed call leaves the text where it
        // was.
        rest_.remove_prefix(count);
        return value;
    }

    // The index of the table entry the text continues with.
    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& table)
    {
        // A match is consumed by literal(), which compares letter case exactly.
        for (std::size_t i = 0; i < N; ++i)
            if (literal(table[i])) return static_cast<int>(i);
        return std::nullopt;
    }

    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

struct Fields {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool scan_time(Scanner& s, Fields& f)
{
    auto h = s.number(2);
    if (!h || !s.literal(":")) return false;
    auto m = s.number(2);
    if (!m || !s.literal(":")) return false;
    auto sec = s.number(2);
    if (!sec) return false;
    f.hour = *h, f.minute = *m, f.second = *sec;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool scan_imf(std::string_view text, Fields& f)
{
    Scanner s(text);
    if (!s.name(short_days) || !s.literal(", ")) return false;
    auto day = s.number(2);
    if (!day || !s.literal(" ")) return false;
    auto month = s.name(months);
    if (!month || !s.literal(" ")) return false;
    auto year = s.number(4);
    if (!year || !s.literal(" ") || !scan_time(s, f) || !s.literal(" GMT") || !s.at_end()) return false;
    f.year = *year, f.month = *month + 1, f.day = *day;
    return true;
}

// RFC 9110 §5.6.7: a two-digit year more than 50 years ahead belongs to the previous century.
std::int64_t full_year(int two_digits)
{
    // The result depends on the current clock: in 2024, "94" becomes 2094, beyond 2074, and so
    // 1994, while "74" stays 2074.
    std::time_t now = std::time(nullptr);
    std::int64_t this_year = civil_from_days(floor_div(now, seconds_per_day)).year;
    std::int64_t year = this_year - this_year % 100 + two_digits;
    if (year > this_year + 50) year -= 100;
    return year;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool scan_rfc850(std::string_view text, Fields& f)
{
    Scanner s(text);
    if (!s.name(long_days) || !s.literal(", ")) return false;
    auto day = s.number(2);
    if (!day || !s.literal("-")) return false;
    auto month = s.name(months);
    if (!month || !s.literal("-")) return false;
    auto year = s.number(2);
    if (!year || !s.literal(" ") || !scan_time(s, f) || !s.literal(" GMT") || !s.at_end()) return false;
    f.year = full_year(*year), f.month = *month + 1, f.day = *day;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool scan_asctime(std::string_view text, Fields& f)
{
    Scanner s(text);
    if (!s.name(short_days) || !s.literal(" ")) return false;
    auto month = s.name(months);
    if (!month || !s.literal(" ")) return false;
    // One space is already consumed; a second one pads a single-digit day, as in "Nov  6",
    // otherwise two digits must follow.
    auto day = s.literal(" ") ? s.number(1) : s.number(2);
    if (!day || !s.literal(" ") || !scan_time(s, f) || !s.literal(" ")) return false;
    auto year = s.number(4);
    if (!year || !s.at_end()) return false;
    f.year = *year, f.month = *month + 1, f.day = *day;
    return true;
}

}  // namespace

void append_http_date(std::string& out, std::int64_t unix_seconds)
{
    std::int64_t days = floor_div(unix_seconds, seconds_per_day);
    Civil c = civil_from_days(days);
    // The second + 7 keeps the index non-negative before 1970: day -5 gives -1, then 6, a
    // Saturday.
    out += short_days[static_cast<std::size_t>(((days + 4) % 7 + 7) % 7)];  // 1970-01-01 was a Thursday
    out += ", ";
    append_number(out, c.day, 2);
    out += " ";
    out += months[c.month - 1];
    out += " ";
    append_number(out, c.year, 4);
    out += " ";
    append_clock(out, unix_seconds - days * seconds_per_day);
    out += " GMT";
}

std::string http_date(std::int64_t unix_seconds)
{
    std::string out;
    append_http_date(out, unix_seconds);
    return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view text)
{
    text = trim(text);
    Fields f;
    // The attempts share `f`; a failed one may leave a time in it, but a successful scan sets all
    // six fields.
    if (!scan_imf(text, f) && !scan_rfc850(text, f) && !scan_asctime(text, f)) return std::nullopt;
    // The month came from the name table, so it is a valid index for days_in_month.
    if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
    // A leap second (60) is accepted and counts as the next second.
    if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    return days_from_civil({f.year, f.month, f.day}) * seconds_per_day + f.hour * 3600 + f.minute * 60 + f.second;
}

std::string rfc3339(std::int64_t sec, std::int64_t nsec)
{
    // Carries whole seconds out of nsec, before nsec is reduced below. An nsec of -1 takes one
    // second off and becomes 999'999'999, so append_fraction gets a value it can pad.
    sec += floor_div(nsec, 1'000'000'000);
    nsec -= floor_div(nsec, 1'000'000'000) * 1'000'000'000;
    std::int64_t days = floor_div(sec, seconds_per_day);
    Civil c = civil_from_days(days);
    std::string out;
    append_number(out, c.year, 4);
    out += "-";
    append_number(out, c.month, 2);
    out += "-";
    append_number(out, c.day, 2);
    out += "T";
    append_clock(out, sec - days * seconds_per_day);
    append_fraction(out, nsec);
    out += "+00:00";
    return out;
}

}  // namespace kovo
