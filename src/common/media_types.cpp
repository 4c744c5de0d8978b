// Extension → media type lookup over the table generated from mime.types at build time.
#include "common/media_types.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

namespace kovo {
namespace {

struct MediaRow {
    std::string_view extension;  // lower case
    std::string_view type;
};

constexpr MediaRow media_rows[] = {
#include "media_table.inc"
};

constexpr std::string_view fallback_type = "application/octet-stream";

std::string_view extension_of(std::string_view name)
{
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is the segment.
    auto segment = name.substr(name.rfind('/') + 1);
    auto dot = segment.rfind('.');
    // "a.tar.gz" yields "gz" and ".profile" nothing; "name." yields an empty extension, which the
    // caller treats as none.
    if (dot == std::string_view::npos || dot == 0) return {};
    return segment.substr(dot + 1);
}

}  // namespace

std::string_view media_type_for(std::string_view name)
{
    auto extension = extension_of(name);
    if (extension.empty()) return fallback_type;
    std::string key(extension);
    // Folds ASCII letters only, whatever the locale, to match the lower-case table.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    // The binary search relies on rows sorted by extension in byte order; an unsorted row could be
    // missed.
    auto row = std::lower_bound(std::begin(media_rows), std::end(media_rows), key,
                                [](const MediaRow& r, const std::string& k) { return r.extension < k; });
    if (row == std::end(media_rows) || row->extension != key) return fallback_type;
    return row->type;
}

}  // namespace kovo
