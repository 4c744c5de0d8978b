// The "Destination" header: a path or an absolute URL; only the path of a URL counts.

#include "webdav/destination.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kovo;
    Headers headers;
    headers.add("Destination", std::string(fuzzing::as_text(data, size)));
    auto path = webdav::destination_path(headers);
    if (!path) {
        int status = path.error().status;
        fuzzing::require(status == 400 || status == 403 || status == 414 || status == 502,
                         "status is 400, 403, 414 or 502");
        fuzzing::require(path.error().must_close, "a refused destination closes");
        return 0;
    }
    fuzzing::check_resource_path(*path);
    return 0;
}
