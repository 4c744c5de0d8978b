#pragma once
// The "Depth" header of DELETE, COPY, MOVE and LOCK, which know only the resource alone or its subtree.

#include "common/message.hpp"

namespace kovo::webdav {

enum class Depth { zero, infinity };

// Absent or "infinity" (any letter case) is the subtree, "0" the resource alone; any other value,
// "1" included, is a non-closing 400.
Result<Depth> resource_or_subtree(const Headers& headers);

}  // namespace kovo::webdav
