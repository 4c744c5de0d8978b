/*
 * Tells text from binary by bytes alone: a short NUL probe precedes the full UTF-8 check.
 */
#include "search/skips.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace kovo::search {

bool is_searched_text(std::string_view bytes)
{
    if (std::memchr(bytes.data(), '\0', std::min(bytes.size(), binary_probe))) return false;
    return !check_utf8(bytes);
}

}  // namespace kovo::search
