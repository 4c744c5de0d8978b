// File-system and body I/O errors as HTTP statuses: the tables live here, nowhere else.
#include "webdav/errors.hpp"

#include <cerrno>

namespace kovo::webdav {

namespace {

struct ErrnoStatus {
    int code;
    int status;
};

constexpr ErrnoStatus fs_statuses[] = {
    {EPERM, 403},         {EACCES, 403},      {ENOTDIR, 403},   {EISDIR, 403}, {EROFS, 403},
    {ENOENT, 404},
    {EEXIST, 405},        {ENOTEMPTY, 405},
    {EXDEV, 502},
    {EFBIG, 413},
    {ENOSPC, 507},        {EMLINK, 507},      {EDQUOT, 507},
    {ENAMETOOLONG, 414},
    {ENOSYS, 501},
    {ELOOP, 508},
};

struct KindStatus {
    std::errc kind;
    int status;
};

constexpr KindStatus io_kind_statuses[] = {
    {std::errc::no_such_file_or_directory, 404},
    {std::errc::permission_denied, 403},
    {std::errc::operation_not_permitted, 403},
    {std::errc::file_exists, 409},
    {std::errc::timed_out, 504},
};

int status_by_errno(int code)
{
    for (const auto& row : fs_statuses)
        if (code == row.code) return row.status;
    return 500;
}

int status_by_kind(std::error_code ec)
{
    for (const auto& row : io_kind_statuses)
        if (ec == row.kind) return row.status;
    return 502;
}

// Only these classes leave the connection usable: the client asked for something that is not there,
// not allowed, or already there.
bool keeps_connection(int status)
{
    return status == 403 || status == 404 || status == 405;
}

}  // namespace

HttpError fs_error(std::error_code ec)
{
    if (ec.category() != std::system_category() && ec.category() != std::generic_category())
        return HttpError{501, true};
    // Every errno of the kinds not found and permission denied is in the table; the rest are failures.
    int status = status_by_errno(ec.value());
    return HttpError{status, !keeps_connection(status)};
}

HttpError io_error(std::error_code ec)
{
    return HttpError{status_by_kind(ec), true};
}

}  // namespace kovo::webdav
