/*
 * Turns storage errors into refusals, and refusals into plain-text responses. The status and the
 * closing flag come from the WebDAV mapping, while the reason is looked up here, first by exact
 * errno and then by error class. The tables therefore change only the wording, never the status.
 */
#include "fileapi/refusal.hpp"

#include "files/error_statuses.hpp"
#include "storage/errors.hpp"

#include <cerrno>

namespace kovo::fileapi {

namespace {

struct ClassReason {
    storage::ErrorClass error;
    // Refusals copy this view and not its characters, so a row needs text that lasts, such as a
    // literal.
    std::string_view reason;
};

// A reason for every class of storage error; the status is WebDAV's for the class.
constexpr ClassReason storage_reasons[] = {
    {storage::ErrorClass::forbidden, "Permission denied"},
    {storage::ErrorClass::not_found, "Not found"},
    {storage::ErrorClass::exists, "Already exists"},
    {storage::ErrorClass::is_remote, "On another file system"},
    {storage::ErrorClass::too_large, "The file is too large"},
    {storage::ErrorClass::insufficient_storage, "Not enough space"},
    {storage::ErrorClass::path_too_long, "The path is too long"},
    {storage::ErrorClass::not_implemented, "Not supported by the file system"},
    {storage::ErrorClass::loop_detected, "Too many symbolic links"},
    {storage::ErrorClass::failure, "The file system failed"},
};

// Errors whose class covers several causes say which one it was.
struct ErrnoReason {
    int code;
    std::string_view reason;
};

constexpr ErrnoReason errno_reasons[] = {
    {ENOTDIR, "A part of the path is not a folder"},
    {EISDIR, "Is a folder"},
    {EROFS, "The file system is read-only"},
};

}  // namespace

Response refusal_answer(const Refusal& refusal)
{
    Response res = Response::text(refusal.status, refusal.reason);
    if (refusal.must_close) res.headers.add("connection", "close");
    return res;
}

Refusal storage_refusal(std::error_code ec)
{
    HttpError error = files::storage_status(ec);
    // Looked up before the class, whose reason would be less exact: EROFS says the file system is
    // read-only. The category is compared as well, since the same number in another category can
    // mean another error.
    for (const auto& row : errno_reasons)
        if (ec.category() == std::system_category() && ec.value() == row.code)
            return Refusal{error.status, row.reason, error.must_close};
    storage::ErrorClass error_class = storage::error_class(ec);
    for (const auto& row : storage_reasons)
        if (row.error == error_class) return Refusal{error.status, row.reason, error.must_close};
    // Reached only by a class without a row above; the mapped status is still kept.
    return Refusal{error.status, "The file system failed", error.must_close};
}

}  // namespace kovo::fileapi
