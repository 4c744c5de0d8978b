// Two-valued "Depth" parsing shared by the namespace and lock methods.

#include "webdav/depth.hpp"

namespace kovo::webdav {

Result<Depth> resource_or_subtree(const Headers& headers)
{
    auto value = headers.find("depth");
    if (!value || iequals(*value, "infinity")) return Depth::infinity;
    if (*value == "0") return Depth::zero;
    return HttpError{400, false};
}

}  // namespace kovo::webdav
