#pragma once
// How long a path taken from a request may be. Checked before any work on it, so that neither the
// normalisation nor a look-up in the tree costs more than a path of these bounds (answered 414).

#include <cstddef>

namespace kovo {

// A request target (checked by the transport), a "Destination", a URL in "If".
constexpr std::size_t max_target_bytes = 8 * 1024;
constexpr std::size_t max_path_segments = 255;      // of a resource path, after "." and ".."
constexpr std::size_t max_path_bytes = 4096;        // of a resource path, decoded, after "." and ".."

}  // namespace kovo
