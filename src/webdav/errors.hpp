#pragma once
// File-system errors as HTTP statuses, as data.

#include "common/result.hpp"

#include <system_error>

namespace kovo::webdav {

// The status for a file-system error (EACCES 403, ENOENT 404, EEXIST 405, EXDEV 502, ENOSPC 507 ...);
// only the forbidden, not-found and exists classes (403, 404, 405) keep the connection open.
HttpError fs_error(std::error_code ec);

// The status for an I/O error that did not come from the file system (reading the request body):
// not found 404, permission denied 403, already exists 409, timed out 504, else 502; always closing.
HttpError io_error(std::error_code ec);

}  // namespace kovo::webdav
