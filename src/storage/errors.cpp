// File-system errors as classes: the errno table lives here, nowhere else.
#include "storage/errors.hpp"

#include <cerrno>

namespace kovo::storage {

namespace {

struct ErrnoClass {
    int code;
    ErrorClass error;
};

using enum ErrorClass;

constexpr ErrnoClass fs_classes[] = {
    {EPERM, forbidden},   {EACCES, forbidden}, {ENOTDIR, forbidden}, {EISDIR, forbidden}, {EROFS, forbidden},
    {ENOENT, not_found},
    {EEXIST, exists},     {ENOTEMPTY, exists},
    {EXDEV, is_remote},
    {EFBIG, too_large},
    {ENOSPC, insufficient_storage}, {EMLINK, insufficient_storage}, {EDQUOT, insufficient_storage},
    {ENAMETOOLONG, path_too_long},
    {ENOSYS, not_implemented},
    {ELOOP, loop_detected},
};

ErrorClass class_by_errno(int code)
{
    for (const auto& row : fs_classes)
        if (code == row.code) return row.error;
    return failure;
}

}  // namespace

ErrorClass error_class(std::error_code ec)
{
    if (ec.category() != std::system_category() && ec.category() != std::generic_category())
        return not_implemented;
    // Every errno of the kinds not found and permission denied is in the table; the rest are failures.
    return class_by_errno(ec.value());
}

}  // namespace kovo::storage
