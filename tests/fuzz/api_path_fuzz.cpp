// The file API's `path` query: any request target gives a refusal with a reason (400, 403, or 414 for a
// path past the bounds), or a clean resource path the page could send again and get back unchanged.

#include "fileapi/query_path.hpp"

#include "fuzz_support.hpp"

namespace {

// encodeURIComponent, as the page writes the query.
std::string page_encoded(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            const char escaped[] = {'%', digits[c >> 4], digits[c & 0xF]};
            out.append(escaped, 3);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kovo;
    auto path = fileapi::resource_path_of(fuzzing::as_text(data, size));
    if (!path) {
        int status = path.error().status;
        fuzzing::require(status == 400 || status == 403 || status == 414, "status is 400, 403 or 414");
        fuzzing::require(!path.error().reason.empty(), "a refusal gives its reason");
        return 0;
    }
    fuzzing::check_resource_path(*path);
    fuzzing::require(*path == "/" || !path->ends_with("/"), "no trailing slash");
    std::string_view page = fileapi::page_path(*path);
    fuzzing::require(fileapi::page_can_send(page), "the page can send the path");
    auto again = fileapi::resource_path_of("/api/file?path=" + page_encoded(page));
    fuzzing::require(bool(again) && *again == *path, "the page's encoding round trip");
    return 0;
}
