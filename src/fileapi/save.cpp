// POST /api/file: the body becomes the file through the write PUT uses (files/file_write.hpp): replaced
// whole or not at all, never over a version the editor did not see ("if-match", "if-none-match").
// Every refusal closes the connection: its body may be unread.
#include "fileapi/file_api.hpp"

#include "common/text.hpp"
#include "fileapi/query_path.hpp"
#include "files/file_write.hpp"
#include "files/validators.hpp"

#include <cerrno>

namespace kovo::fileapi {

namespace {

constexpr std::uint64_t size_limit = 64u << 20;

constexpr Refusal too_large{413, "The file is too large", true};
constexpr Refusal changed{412, "The file was changed since it was opened", true};
constexpr Refusal no_folder{409, "The folder does not exist", true};
constexpr Refusal is_a_folder{409, "Is a folder", true};
constexpr Refusal not_a_file{409, "Not a regular file", true};
constexpr Refusal cut_off{400, "The upload was cut off", true};
constexpr Refusal too_long{400, "The upload is longer than announced", true};

Refusal closing(Refusal refusal)
{
    refusal.must_close = true;
    return refusal;
}

bool has_errno(std::error_code ec, int code) { return ec.category() == std::system_category() && ec.value() == code; }

std::optional<std::uint64_t> announced_length(const Headers& headers)
{
    auto value = headers.find("Content-Length");
    return value ? parse_decimal(trim(*value)) : std::nullopt;
}

// Only a regular file, or a free name, is saved to.
std::error_code file_kind_check(const storage::Metadata* current)
{
    if (!current || current->kind == storage::Kind::file) return {};
    return std::make_error_code(current->kind == storage::Kind::directory ? std::errc::is_a_directory
                                                                          : std::errc::not_supported);
}

Refusal write_refusal(const files::WriteFailure& failure)
{
    switch (failure.why) {
    case files::WriteRefusal::changed: return changed;
    case files::WriteRefusal::refused: return failure.error == std::errc::is_a_directory ? is_a_folder : not_a_file;
    case files::WriteRefusal::cut_off: return cut_off;
    case files::WriteRefusal::too_long: return too_long;
    case files::WriteRefusal::too_large: return too_large;
    case files::WriteRefusal::storage: break;
    }
    std::error_code ec = failure.error;
    if (has_errno(ec, ENOENT) || has_errno(ec, ENOTDIR)) return no_folder;
    if (has_errno(ec, EISDIR)) return is_a_folder;
    return closing(storage_refusal(ec));
}

// 412 with the validators of the file as it is now, for the editor to tell the user.
Response changed_answer(const storage::Metadata* current)
{
    Response res = refusal_answer(changed);
    if (current) files::add_validators(res.headers, *current);
    return res;
}

}  // namespace

asio::awaitable<Response> FileApi::save(Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(closing(path.error()));
    files::WriteTarget target{.length = announced_length(req.headers), .limit = size_limit, .cause = storage::Cause::save};
    auto saved = co_await files::write_body(*store_, *path, req, target, file_kind_check);
    if (!saved && saved.error().why == files::WriteRefusal::changed) {
        auto now = co_await store_->metadata(*path);
        co_return changed_answer(now ? &*now : nullptr);
    }
    if (!saved) co_return refusal_answer(write_refusal(saved.error()));

    Response res = Response::text(saved->existed ? 200 : 201, "Saved");
    if (saved->meta) files::add_validators(res.headers, *saved->meta);
    co_return res;
}

}  // namespace kovo::fileapi
