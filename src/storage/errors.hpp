#pragma once
// File-system errors sorted into the few classes their callers answer by, as data.

#include <system_error>

namespace kovo::storage {

// What a failed call means to whoever asked for it, whatever the call was.
enum class ErrorClass {
    forbidden,             // not allowed, or the wrong kind of file on the way
    not_found,
    exists,                // already there, or a directory that is not empty
    is_remote,             // on another file system
    too_large,
    insufficient_storage,  // no space, no inode, no quota left
    path_too_long,
    not_implemented,       // also every error that carries no errno
    loop_detected,         // too many symbolic links
    failure,               // any other errno
};

// The class of a file-system error (EACCES forbidden, ENOENT not found, EEXIST exists, EXDEV is remote,
// ENOSPC insufficient storage ...); an error without an errno is not implemented.
ErrorClass error_class(std::error_code ec);

}  // namespace kovo::storage
