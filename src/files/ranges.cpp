// Byte-range headers to numbers.
#include "files/ranges.hpp"

#include "common/text.hpp"

namespace kovo::files {

namespace {

// "first-last", "first-" or "-n"; an absent number is none.
struct RangeSpec {
    std::optional<std::uint64_t> first, last;
};

// Splits at the first dash. On success at least one of the two numbers is set, which place() and
// parse_update_range rely on when they read last without a check.
std::optional<RangeSpec> parse_range_part(std::string_view text)
{
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    RangeSpec wanted;
    auto first = text.substr(0, dash), last = text.substr(dash + 1);
    // An empty side leaves its number unset, while a side that is present but not a number fails
    // the whole part.
    if (!first.empty() && !(wanted.first = parse_decimal(first))) return std::nullopt;
    if (!last.empty() && !(wanted.last = parse_decimal(last))) return std::nullopt;
    // A dash alone selects nothing.
    if (!wanted.first && !wanted.last) return std::nullopt;
    return wanted;
}

// A dropped part is passed over and the others still count; an unsatisfiable one settles the whole
// request. Only with placed does the range in Placed mean anything.
enum class Placement { dropped, unsatisfiable, placed };

struct Placed {
    Placement kind;
    ByteRange range;
};

// RFC 9110 §14.1.2: a suffix longer than the file is dropped (the whole file is sent instead, as for no range);
// a range starting at or past the end, or ending before its start, makes the request unsatisfiable.
Placed place(const RangeSpec& wanted, std::uint64_t size)
{
    if (!wanted.first) {
        if (*wanted.last > size) return {Placement::dropped, {}};
        if (*wanted.last == 0) return {Placement::unsatisfiable, {}};
        // For 100 bytes, "-10" gives 90 to 99. Here the size is at least the suffix and the suffix
        // at least 1, so neither subtraction wraps.
        return {Placement::placed, {size - *wanted.last, size - 1}};
    }
    std::uint64_t first = *wanted.first;
    // An empty file ends here for every first, so size - 1 below cannot wrap.
    if (first >= size || (wanted.last && *wanted.last < first)) return {Placement::unsatisfiable, {}};
    // The end is cut to the last byte: with 100 bytes, "50-200" and "50-" both give 50 to 99.
    std::uint64_t last = wanted.last && *wanted.last < size ? *wanted.last : size - 1;
    return {Placement::placed, {first, last}};
}

}  // namespace

RangeSelection select_ranges(std::string_view value, std::uint64_t size)
{
    constexpr std::string_view unit = "bytes=";
    RangeSelection out;
    // Another unit, or an empty value, yields no ranges and satisfiable, which means the whole
    // file.
    if (!value.starts_with(unit)) return out;
    value.remove_prefix(unit.size());
    for (;;) {
        auto comma = value.find(',');
        if (auto wanted = parse_range_part(trim(value.substr(0, comma)))) {
            auto placed = place(*wanted, size);
            // A new selection is returned so that ranges already placed are not handed out with
            // the failure.
            if (placed.kind == Placement::unsatisfiable) return RangeSelection{{}, false};
            if (placed.kind == Placement::placed) out.ranges.push_back(placed.range);
        }
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

// Unlike "Range", the unit is followed by a space. The total is checked for form only and not
// passed on.
std::optional<ByteRange> parse_content_range(std::string_view value)
{
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto total = value.substr(slash + 1);
    if (total != "*" && !parse_decimal(total)) return std::nullopt;
    auto wanted = parse_range_part(value.substr(0, slash));
    // parse_range_part also accepts open forms such as "5-" and "-5", so both ends are required
    // here.
    if (!wanted || !wanted->first || !wanted->last || *wanted->last < *wanted->first) return std::nullopt;
    return ByteRange{*wanted->first, *wanted->last};
}

// A span whose last lies before its first still parses; update_offset turns it down with 416.
std::optional<UpdateRange> parse_update_range(std::string_view value)
{
    constexpr std::string_view unit = "bytes=";
    if (value == "append") return UpdateRange{};
    if (!value.starts_with(unit)) return std::nullopt;
    auto wanted = parse_range_part(value.substr(unit.size()));
    if (!wanted) return std::nullopt;
    // The parser leaves the n of "-n" in last; UpdateRange carries it in first.
    if (!wanted->first) return UpdateRange{UpdateRange::Form::suffix, *wanted->last, 0};
    if (!wanted->last) return UpdateRange{UpdateRange::Form::from, *wanted->first, 0};
    return UpdateRange{UpdateRange::Form::span, *wanted->first, *wanted->last};
}

// Gives only the start of the write. The body length matters to a span alone, the current size to
// append and suffix alone.
Result<std::uint64_t> update_offset(const UpdateRange& range, std::uint64_t body_length, std::uint64_t current_size)
{
    switch (range.form) {
    case UpdateRange::Form::append:
        return current_size;
    case UpdateRange::Form::from:
        return range.first;
    // For 10 to 19 the body must be 10 bytes: 19 - 10 equals 10 - 1.
    case UpdateRange::Form::span:
        // last = first + length - 1, compared so that neither an empty body nor a span of 2^64 wraps
        if (range.last < range.first || body_length == 0 || range.last - range.first != body_length - 1)
            return HttpError{416, true};
        return range.first;
    case UpdateRange::Form::suffix:
        // Keeps the subtraction from wrapping. With 100 bytes, n = 30 starts at 70 and n = 100 at
        // 0.
        if (range.first > current_size) return HttpError{416, true};
        return current_size - range.first;
    }
    // Reached only when form holds none of the listed values.
    return HttpError{416, true};
}

}  // namespace kovo::files
