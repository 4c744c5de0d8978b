// Byte ranges: one value read as "Range", "Content-Range" and "x-update-range", and a GET of a
// 16-byte file with that "Range", whose answer must carry exactly the bytes it announces.

#include "webdav/endpoint.hpp"
#include "files/ranges.hpp"

#include "fuzz_support.hpp"

#include <limits>

namespace {

using namespace kovo;
using kovo::fuzzing::require;

// As a file size this puts the last valid offset at 2^64-2, where range arithmetic that adds a
// little too much wraps round to a small number.
constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view file_text = "0123456789abcdef";  // scratch_dir()'s a.txt

// A file of size 0 has no byte to select, so there any range at all fails the check on last. With
// size 16, a value such as "bytes=10-99", if it selects anything, must come back with last cut to
// 15 or less.
void check_selection(std::string_view value)
{
    for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(16), huge}) {
        auto selection = files::select_ranges(value, size);
        require(selection.satisfiable || selection.ranges.empty(), "unsatisfiable selects nothing");
        for (const auto& range : selection.ranges)
            require(range.first <= range.last && range.last < size, "a range lies inside the file");
    }
}

void check_writes(std::string_view value)
{
    if (auto range = files::parse_content_range(value)) require(range->first <= range->last, "content range order");
    auto update = files::parse_update_range(value);
    if (!update) return;
    for (std::uint64_t body : {std::uint64_t(0), std::uint64_t(5)})
        for (std::uint64_t current : {std::uint64_t(0), std::uint64_t(10), huge}) {
            auto offset = files::update_offset(*update, body, current);
            if (offset && update->form == files::UpdateRange::Form::suffix)
                require(*offset <= current, "a suffix starts inside the file");
            // Comparing last - first with body - 1 avoids last - first + 1, which would wrap to 0
            // for a span over all 64-bit offsets. body > 0 comes first because body - 1 would wrap
            // for an empty body. A body of 5 fits a span such as 10-14.
            if (offset && update->form == files::UpdateRange::Form::span)
                require(body > 0 && update->last - update->first == body - 1, "a span is exactly the body");
        }
}

// "bytes first-last/16" for a single range; the body must be those bytes.
void check_answer(std::string_view value)
{
    static const auto endpoint = std::make_shared<webdav::Endpoint>(std::make_shared<const storage::Storage>(fuzzing::scratch_dir()));
    static const Handler handler = [](Request& req) { return kovo::testing::answered(endpoint->handle(req)); };
    Headers headers;
    headers.add("Range", std::string(value));
    auto got = kovo::testing::call(handler, "GET", "/dav/a.txt", std::move(headers));
    require(got.status == 200 || got.status == 206 || got.status == 416, "status is 200, 206 or 416");
    if (got.status == 200) require(got.body == file_text, "200 sends the whole file");
    auto content_range = got.header("Content-Range");
    // An answer with several ranges carries a Content-Range in each multipart part instead of the
    // header, so it ends here with only its status checked.
    if (got.status != 206 || !content_range) return;
    unsigned long long first = 0, last = 0;
    require(std::sscanf(std::string(*content_range).c_str(), "bytes %llu-%llu/16", &first, &last) == 2,
            "content range form");
    // This must hold before the substr below: it keeps first inside the text, where substr can't
    // throw, and the length from wrapping. "bytes 2-5/16" gives substr(2, 4), which is "2345".
    require(first <= last && last < file_text.size(), "content range inside the file");
    require(got.body == file_text.substr(first, last - first + 1), "206 sends the announced bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view value = fuzzing::as_text(data, size);
    check_selection(value);
    check_writes(value);
    // A header value can't hold CR, LF or NUL, so such inputs stop at the parsers. The length 3 is
    // needed, as a view made from the literal alone would end before the NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) check_answer(value);
    return 0;
}
