#include "fileapi/refusal.hpp"

#include "webdav/errors.hpp"

#include <cerrno>

namespace kovo::fileapi {

namespace {

struct StatusReason {
    int status;
    std::string_view reason;
};

// Reasons for the statuses file-system errors map to (webdav/errors.cpp holds the errno table).
constexpr StatusReason storage_reasons[] = {
    {403, "Permission denied"},
    {404, "Not found"},
    {405, "Already exists"},
    {413, "The file is too large"},
    {414, "The path is too long"},
    {501, "Not supported by the file system"},
    {502, "On another file system"},
    {507, "Not enough space"},
    {508, "Too many symbolic links"},
};

// Errors whose status covers several causes say which one it was.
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
    HttpError error = webdav::fs_error(ec);
    for (const auto& row : errno_reasons)
        if (ec.category() == std::system_category() && ec.value() == row.code)
            return Refusal{error.status, row.reason, error.must_close};
    for (const auto& row : storage_reasons)
        if (row.status == error.status) return Refusal{error.status, row.reason, error.must_close};
    return Refusal{error.status, "The file system failed", error.must_close};
}

}  // namespace kovo::fileapi
