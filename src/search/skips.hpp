#pragma once
// The files a text search reads: at most 8 MiB, no NUL byte in the first 8 KiB, UTF-8 throughout.

#include <cstddef>
#include <string_view>

namespace kovo::search {

inline constexpr std::size_t max_file_size = std::size_t(8) << 20;
inline constexpr std::size_t binary_probe = 8 << 10;

bool is_searched_text(std::string_view bytes);

}  // namespace kovo::search
