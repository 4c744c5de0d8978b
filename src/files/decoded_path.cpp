/*
 * Turns a request path into a resource path by rebuilding it piece by piece in one output string,
 * which doubles as the stack that ".." pops. Each piece is decoded before it is judged, so an
 * encoded dot or slash meets the same rules as a plain one. The tighter resource bounds are
 * applied only by normalise_decoded_path(); a direct caller of joined_segments() has to check them
 * itself.
 */
#include "files/decoded_path.hpp"

#include "common/path_bounds.hpp"

#include <algorithm>

namespace kovo::files {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_percent_decoded(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside text: "%41" becomes "A", while a closing "%4" is copied as
        // it stands. Output is not scanned again, so "%252e" gives "%2e".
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

}  // namespace

// One pass, in time and memory linear in the path, which is refused before it when longer than a target
// may be.
Result<std::string> joined_segments(std::string_view path, bool decode)
{
    if (path.size() > max_target_bytes) return too_long;
    std::string out;
    out.reserve(path.size() + 1);
    std::size_t start = 0;
    // "<=" lets an empty path or a trailing "/" yield one last empty piece, which is dropped.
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
            // Kept segments hold no "/", so this cuts exactly one: "/a/b" becomes "/a", and "/a"
            // becomes empty.
            out.resize(out.rfind('/'));
            continue;
        }
        if (piece.find('\0') != std::string_view::npos || piece.find('/') != std::string_view::npos)
            return HttpError{400, true};
    }
    return out;
}

Result<std::string> normalise_decoded_path(std::string_view decoded)
{
    auto path = joined_segments(decoded, false);
    if (path && path->empty()) path->push_back('/');
    if (path && !is_within_bounds(*path)) return too_long;
    return path;
}

bool is_within_bounds(std::string_view resource_path)
{
    // "/a/b/" counts two segments, just like "/a/b".
    if (resource_path.size() > 1 && resource_path.back() == '/') resource_path.remove_suffix(1);
    return resource_path.size() <= max_path_bytes &&
           static_cast<std::size_t>(std::count(resource_path.begin(), resource_path.end(), '/')) <= max_path_segments;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_percent_decoded(out, text);
    return out;
}

}  // namespace kovo::files
