#pragma once
// Storage and body I/O errors as the statuses of error answers, as data.

#include "common/result.hpp"
#include "storage/storage.hpp"

#include <span>
#include <system_error>

namespace kovo::files {

// An operation's own status for a class of storage error.
struct ClassStatus {
    storage::ErrorClass error;
    int status;
};

// The status for a storage error: the operation's own row for its class if it has one, else the shared
// one (forbidden 403, not found 404, exists 405, is remote 502, insufficient storage 507 ...). Only the
// classes forbidden, not found and exists keep the connection open, whatever status they get.
HttpError storage_status(std::error_code ec, std::span<const ClassStatus> own = {});

// The status for an I/O error that did not come from the file system (reading the request body):
// not found 404, permission denied 403, already exists 409, timed out 504, else 502; always closing.
HttpError io_error(std::error_code ec);

}  // namespace kovo::files
