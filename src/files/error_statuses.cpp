// Storage and body I/O errors as statuses: the shared tables live here, the operations' own rows beside
// their operations.
#include "files/error_statuses.hpp"

namespace kovo::files {

namespace {

using enum storage::ErrorClass;

struct ClassAnswer {
    storage::ErrorClass error;
    int status;
    bool keeps_connection;  // the client asked for something not there, not allowed, or already there
};

constexpr ClassAnswer shared_answers[] = {
    {forbidden, 403, true},
    {not_found, 404, true},
    {exists, 405, true},
    {is_remote, 502, false},
    {too_large, 413, false},
    {insufficient_storage, 507, false},
    {path_too_long, 414, false},
    {not_implemented, 501, false},
    {loop_detected, 508, false},
    {failure, 500, false},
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

const ClassAnswer& shared_answer(storage::ErrorClass error)
{
    for (const auto& row : shared_answers)
        if (row.error == error) return row;
    return shared_answers[std::size(shared_answers) - 1];
}

int status_by_kind(std::error_code ec)
{
    for (const auto& row : io_kind_statuses)
        if (ec == row.kind) return row.status;
    return 502;
}

}  // namespace

HttpError storage_status(std::error_code ec, std::span<const ClassStatus> own)
{
    const ClassAnswer& shared = shared_answer(storage::error_class(ec));
    for (const auto& row : own)
        if (row.error == shared.error) return HttpError{row.status, !shared.keeps_connection};
    return HttpError{shared.status, !shared.keeps_connection};
}

HttpError io_error(std::error_code ec)
{
    return HttpError{status_by_kind(ec), true};
}

}  // namespace kovo::files
