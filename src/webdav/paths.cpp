// Request paths to resource paths (normalised, percent-decoded, "/dav" removed) and back to URLs.

#include "webdav/paths.hpp"

#include "files/decoded_path.hpp"

namespace kovo::webdav {

namespace {

// There is no trailing slash here, so erasing this many characters from "/dav/a" leaves "/a" with
// its leading slash. The "/dav/" literal in to_resource_path has to change together with it.
constexpr std::string_view prefix = "/dav";

bool is_well_formed(std::string_view path)
{
    for (unsigned char c : path)
        if (c < 0x20 || c > 0x7E || c == '#') return false;
    return !path.empty() && path.front() == '/';
}

}  // namespace

Result<std::string> to_resource_path(std::string_view target_path)
{
    if (!is_well_formed(target_path)) return HttpError{400, true};
    auto path = files::joined_segments(target_path, true);
    if (!path) return path.error();
    if (path->empty() || target_path.back() == '/') *path += "/";

    if (*path == prefix) return std::string("/");
    if (!path->starts_with("/dav/")) return HttpError{502, true};
    path->erase(0, prefix.size());
    if (!files::is_within_bounds(*path)) return HttpError{414, true};
    return path;
}

std::string resource_url(std::string_view resource_path)
{
    std::string out;
    append_resource_url(out, resource_path);
    return out;
}

void append_resource_url(std::string& out, std::string_view resource_path)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    auto plain = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '/';
    };
    out.append(prefix);
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < resource_path.size(); ++i) {
        // A byte above 0x7F could be negative as plain char and index before the start of digits.
        auto c = static_cast<unsigned char>(resource_path[i]);
        if (plain(c)) continue;
        // Unescaped bytes are copied in runs. For "/a b" this writes "/a", then "%20" follows, and
        // the append after the loop adds "b".
        out.append(resource_path.substr(run, i - run));
        const char escaped[] = {'%', digits[c >> 4], digits[c & 0xF]};
        out.append(escaped, 3);
        run = i + 1;
    }
    out.append(resource_path.substr(run));
}

std::string_view without_trailing_slash(std::string_view resource_path)
{
    // The size test keeps the root "/" from becoming empty.
    if (resource_path.size() > 1 && resource_path.back() == '/') resource_path.remove_suffix(1);
    return resource_path;
}

}  // namespace kovo::webdav
