// POST /api/file: the body becomes the file through the storage's whole-file write, the one PUT uses:
// an unnamed file beside the target, flushed, then renamed over it (mode kept, a symbolic link's target
// replaced), so a failed or cut-off save leaves the old file as it was. A small body with its length
// announced is read whole and written in one trip to the pool, as PUT writes one; a larger one is
// streamed. "if-match" and "if-none-match" guard against lost updates as on PUT, checked on the pool as
// the write opens, against the file as it is then. Every refusal closes the connection: its body may be
// unread.
#include "fileapi/file_api.hpp"

#include "common/text.hpp"
#include "fileapi/query_path.hpp"
#include "fileapi/validators.hpp"
#include "webdav/body_writer.hpp"
#include "webdav/conditional.hpp"

#include <cerrno>

namespace kovo::fileapi {

namespace {

constexpr std::uint64_t size_limit = 64u << 20;
constexpr std::uint64_t small_body = 64 * 1024;  // read whole and written at once

constexpr Refusal too_large{413, "The file is too large", true};
constexpr Refusal changed{412, "The file was changed since it was opened", true};
constexpr Refusal no_folder{409, "The folder does not exist", true};
constexpr Refusal is_a_folder{409, "Is a folder", true};
constexpr Refusal not_a_file{409, "Not a regular file", true};
constexpr Refusal cut_off{400, "The upload was cut off", true};

Refusal closing(Refusal refusal)
{
    refusal.must_close = true;
    return refusal;
}

bool has_errno(std::error_code ec, int code) { return ec.category() == std::system_category() && ec.value() == code; }

std::optional<std::string_view> field(const Headers& headers, std::string_view name)
{
    auto value = headers.find(name);
    if (!value) return std::nullopt;
    return trim(*value);
}

std::optional<std::uint64_t> announced_length(const Headers& headers)
{
    auto value = field(headers, "Content-Length");
    return value ? parse_decimal(*value) : std::nullopt;
}

// What the write's own check saw of the file it would replace, on the pool as the write opened; the
// coroutine reads it once the write is back.
struct Look {
    const Request& req;
    bool existed = false;
    std::optional<Refusal> refusal;
    std::optional<storage::Metadata> written;  // of the new file, when the write reports it
};

// Opening as PUT opens: "if-match: *" wants the file to exist, "if-none-match: *" wants it missing; a
// folder, anything but a regular file, or a failed precondition refuses the save.
storage::WriteOptions write_options(Look& look)
{
    const Headers& headers = look.req.headers;
    auto check = [look = &look](const storage::Metadata* current) {
        look->existed = current != nullptr;
        if (current && current->kind == storage::Kind::directory) look->refusal = is_a_folder;
        else if (current && current->kind != storage::Kind::file) look->refusal = not_a_file;
        else if (webdav::http_preconditions(look->req.headers, look->req.method, current)) look->refusal = changed;
        return look->refusal ? std::make_error_code(std::errc::operation_canceled) : std::error_code();
    };
    return storage::WriteOptions{
        .create = field(headers, "if-match") != "*",
        .exclusive = field(headers, "if-none-match") == "*",
        .check = check,
    };
}

// Where the write failed. The conditions held a moment ago, so a file that appeared or went away since
// is a change too.
Refusal write_refusal(std::error_code ec, const Look& look, const storage::WriteOptions& options)
{
    if (look.refusal) return *look.refusal;
    if (has_errno(ec, EEXIST) || (has_errno(ec, ENOENT) && !options.create)) return changed;
    if (has_errno(ec, ENOENT) || has_errno(ec, ENOTDIR)) return no_folder;
    if (has_errno(ec, EISDIR)) return is_a_folder;
    return closing(storage_refusal(ec));
}

// 412 with the validators of the file as it is now, for the editor to tell the user.
Response changed_answer(const storage::Metadata* current)
{
    Response res = refusal_answer(changed);
    if (current) add_validators(res.headers, *current);
    return res;
}

// The body into the writer as it arrives, never more than the limit.
asio::awaitable<Result<Done, Refusal>> copy_body(BodyReader& body, webdav::BodyWriter& writer)
{
    std::uint64_t received = 0;
    for (;;) {
        auto piece = co_await body.read();
        if (!piece) co_return cut_off;
        if (piece->empty()) break;
        if (piece->size() > size_limit - received) co_return too_large;
        if (auto added = co_await writer.add(*piece); !added) co_return closing(storage_refusal(added.error()));
        received += piece->size();
    }
    if (auto flushed = co_await writer.flush(); !flushed) co_return closing(storage_refusal(flushed.error()));
    co_return Done{};
}

// The whole body, then the write in one go; the new file's metadata comes back with it, so the answer
// needs no look-up (which would also have the cache watch the folder for no reader).
asio::awaitable<Result<Done, Refusal>> save_small(const storage::Storage& store, Request& req, std::string_view path,
                                                  Look& look, std::uint64_t length)
{
    auto body = co_await read_all(*req.body, length);
    if (!body || body->size() != length) co_return cut_off;
    auto options = write_options(look);
    auto written = co_await store.write_whole(path, *body, options);
    if (!written) co_return write_refusal(written.error(), look, options);
    look.written = written->meta;
    co_return Done{};
}

asio::awaitable<Result<Done, Refusal>> save_streamed(const storage::Storage& store, Request& req,
                                                     std::string_view path, Look& look)
{
    auto options = write_options(look);
    auto file = co_await store.open_write(path, options);
    if (!file) co_return write_refusal(file.error(), look, options);
    webdav::BodyWriter writer(std::move(*file));
    if (auto copied = co_await copy_body(*req.body, writer); !copied) {
        co_await writer.abandon();
        co_return copied.error();
    }
    if (auto committed = co_await writer.file().commit(); !committed)
        co_return has_errno(committed.error(), EEXIST) ? changed : closing(storage_refusal(committed.error()));
    // The commit does not report the new file: it is looked at once more for the answer's validators.
    if (auto now = co_await store.metadata(path)) look.written = *now;
    co_return Done{};
}

}  // namespace

asio::awaitable<Response> FileApi::save(Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(closing(path.error()));
    auto length = announced_length(req.headers);
    if (length && *length > size_limit) co_return refusal_answer(too_large);

    Look look{req, false, std::nullopt, std::nullopt};
    auto saved = length && *length <= small_body ? co_await save_small(store_, req, *path, look, *length)
                                                 : co_await save_streamed(store_, req, *path, look);
    if (!saved && saved.error().status == changed.status) {
        auto now = co_await store_.metadata(*path);
        co_return changed_answer(now ? &*now : nullptr);
    }
    if (!saved) co_return refusal_answer(saved.error());

    Response res = Response::text(look.existed ? 200 : 201, "Saved");
    if (look.written) add_validators(res.headers, *look.written);
    co_return res;
}

}  // namespace kovo::fileapi
