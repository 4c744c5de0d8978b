// Request paths to resource paths (normalised, percent-decoded, "/dav" removed) and back to URLs.

#include "webdav/paths.hpp"

#include "common/path_bounds.hpp"

#include <algorithm>

namespace kovo::webdav {

namespace {

constexpr std::string_view prefix = "/dav";

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_well_formed(std::string_view path)
{
    for (unsigned char c : path)
        if (c < 0x20 || c > 0x7E || c == '#') return false;
    return !path.empty() && path.front() == '/';
}

void append_percent_decoded(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
}

constexpr HttpError too_long{414, true};

// The decoded segments left after "." and ".." are applied, each after a "/"; 403 when ".." climbs
// above the root. Pieces start at `start` and are percent-decoded first when `decode`. One pass, in
// time and memory linear in the path, which is refused (414) before it when longer than a target may be.
Result<std::string> joined_segments(std::string_view path, std::size_t start, bool decode)
{
    if (path.size() > max_target_bytes) return too_long;
    std::string out;
    out.reserve(path.size() + 1);
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view raw = path.substr(start, end - start);
        start = end + 1;
        std::size_t mark = out.size();
        out.push_back('/');
        if (decode) append_percent_decoded(out, raw);
        else out.append(raw);
        std::string_view piece = std::string_view(out).substr(mark + 1);
        if (piece.empty() || piece == ".") {
            out.resize(mark);
            continue;
        }
        if (piece == "..") {
            out.resize(mark);
            if (out.empty()) return HttpError{403, true};
            out.resize(out.rfind('/'));
            continue;
        }
        if (piece.find('\0') != std::string_view::npos || piece.find('/') != std::string_view::npos)
            return HttpError{400, true};
    }
    return out;
}

// A resource path ("/" and segments, maybe a trailing "/") within the bounds of path_bounds.hpp.
bool is_within_bounds(std::string_view resource_path)
{
    resource_path = without_trailing_slash(resource_path);
    return resource_path.size() <= max_path_bytes &&
           static_cast<std::size_t>(std::count(resource_path.begin(), resource_path.end(), '/')) <= max_path_segments;
}

}  // namespace

Result<std::string> to_resource_path(std::string_view target_path)
{
    if (!is_well_formed(target_path)) return HttpError{400, true};
    auto path = joined_segments(target_path, 1, true);
    if (!path) return path.error();
    if (path->empty() || target_path.back() == '/') *path += "/";

    if (*path == prefix) return std::string("/");
    if (!path->starts_with("/dav/")) return HttpError{502, true};
    path->erase(0, prefix.size());
    if (!is_within_bounds(*path)) return too_long;
    return path;
}

Result<std::string> normalise_decoded_path(std::string_view decoded)
{
    auto path = joined_segments(decoded, 0, false);
    if (path && path->empty()) path->push_back('/');
    if (path && !is_within_bounds(*path)) return too_long;
    return path;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_percent_decoded(out, text);
    return out;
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
        auto c = static_cast<unsigned char>(resource_path[i]);
        if (plain(c)) continue;
        out.append(resource_path.substr(run, i - run));
        const char escaped[] = {'%', digits[c >> 4], digits[c & 0xF]};
        out.append(escaped, 3);
        run = i + 1;
    }
    out.append(resource_path.substr(run));
}

std::string_view without_trailing_slash(std::string_view resource_path)
{
    if (resource_path.size() > 1 && resource_path.back() == '/') resource_path.remove_suffix(1);
    return resource_path;
}

}  // namespace kovo::webdav
