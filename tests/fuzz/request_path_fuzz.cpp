// Request paths: any bytes either give a clean resource path or a closing 400, 403, 414 (past the
// bounds) or 502.

#include "webdav/paths.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kovo;
    auto path = webdav::to_resource_path(fuzzing::as_text(data, size));
    if (!path) {
        int status = path.error().status;
        fuzzing::require(status == 400 || status == 403 || status == 414 || status == 502,
                         "status is 400, 403, 414 or 502");
        fuzzing::require(path.error().must_close, "a refused path closes");
        return 0;
    }
    fuzzing::check_resource_path(*path);
    std::string_view bare = webdav::without_trailing_slash(*path);
    fuzzing::require(bare == "/" || !bare.ends_with("/"), "trailing slash removed");
    return 0;
}
