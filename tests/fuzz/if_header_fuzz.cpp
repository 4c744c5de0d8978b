// Preconditions: newline-separated values for "If", "If-Match", "If-None-Match", "If-Modified-Since"
// and "If-Unmodified-Since", evaluated for an existing file and a missing one, in both orders.

#include "files/preconditions.hpp"
#include "webdav/conditional.hpp"

#include "fuzz_support.hpp"

namespace {

using namespace kovo;
using kovo::fuzzing::require;

// Position pairs a value with its field: input line i fills entry i, so reordering these changes
// what a saved input tests.
constexpr std::string_view field_names[] = {"If", "If-Match", "If-None-Match", "If-Modified-Since",
                                            "If-Unmodified-Since"};

const storage::Storage& store()
{
    // The argument is evaluated first, so the scratch directory's static is complete before this
    // one and is removed only after the storage is destroyed.
    static const storage::Storage storage(fuzzing::scratch_dir());
    return storage;
}

asio::awaitable<void> evaluate(Request& req, const storage::Metadata& file)
{
    static files::ListingTexts texts;
    webdav::DavRequest dav{req, "/a.txt", "", false, store(), texts};
    // Null stands for the missing file; the cast gives both list entries one type, which the
    // braced list needs.
    for (const storage::Metadata* meta : {&file, static_cast<const storage::Metadata*>(nullptr)}) {
        auto outcome = co_await webdav::evaluate_if(dav, meta);
        for (const auto& token : outcome.tokens) require(!token.starts_with("DAV:"), "DAV: tokens are not submitted");
        for (auto [method, order] : {std::pair{"PUT", webdav::Order::write}, std::pair{"GET", webdav::Order::read}}) {
            req.method = method;
            int status = co_await webdav::check_conditions(dav, meta, order);
            require(status == 0 || status == 304 || status == 412, "status is 0, 304 or 412");
            int http = files::http_preconditions(req.headers, method, meta);
            require(http == 0 || http == 304 || http == 412, "HTTP preconditions give 0, 304 or 412");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input "a\n\nb" gives If "a", an empty If-Match and If-None-Match "b", with the last two
    // fields absent. Empty input still adds an empty If, and newlines after the fourth stay inside
    // If-Unmodified-Since.
    auto values = fuzzing::split(fuzzing::as_text(data, size), '\n', std::size(field_names));
    Request req;
    for (std::size_t i = 0; i < values.size(); ++i) req.headers.add(std::string(field_names[i]), std::string(values[i]));
    static const storage::Metadata file = *kovo::testing::run(store().metadata("/a.txt"));
    kovo::testing::run(evaluate(req, file));
    return 0;
}
