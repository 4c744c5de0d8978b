// POST /api/file: the body becomes the file through the storage's whole-file write, the one PUT uses:
// an unnamed file beside the target, flushed, then renamed over it (mode kept, a symbolic link's target
// replaced), so a failed or cut-off save leaves the old file as it was. A small body with its length
// announced is read whole and written in one trip to the pool, as PUT writes one; a larger one is
// streamed. "if-match" and "if-none-match" guard against lost updates as on PUT. Every refusal closes
// the connection: its body may be unread.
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
    const std::string* value = headers.find(name);
    if (!value) return std::nullopt;
    return trim(*value);
}

std::optional<std::uint64_t> announced_length(const Headers& headers)
{
    auto value = field(headers, "Content-Length");
    return value ? parse_decimal(*value) : std::nullopt;
}

// Opening as PUT opens: "if-match: *" wants the file to exist, "if-none-match: *" wants it missing.
storage::WriteOptions write_options(const Headers& headers)
{
    return storage::WriteOptions{
        .create = field(headers, "if-match") != "*",
        .exclusive = field(headers, "if-none-match") == "*",
    };
}

// Where opening for the write failed. The conditions held a moment ago, so a file that appeared or
// went away since is a change too.
Refusal open_refusal(std::error_code ec, const storage::WriteOptions& options)
{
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

// The whole body, then the write in one go, which brings the new metadata.
asio::awaitable<Result<storage::WrittenFile, Refusal>> save_small(const storage::Storage& store, Request& req,
                                                                  std::string_view path,
                                                                  const storage::WriteOptions& options,
                                                                  std::uint64_t length)
{
    auto body = co_await read_all(*req.body, length);
    if (!body || body->size() != length) co_return cut_off;
    auto written = co_await store.write_whole(path, *body, options);
    if (!written) co_return open_refusal(written.error(), options);  // opening and committing are one step
    co_return std::move(*written);
}

asio::awaitable<Result<Done, Refusal>> save_streamed(const storage::Storage& store, Request& req,
                                                     std::string_view path, const storage::WriteOptions& options)
{
    auto file = co_await store.open_write(path, options);
    if (!file) co_return open_refusal(file.error(), options);
    webdav::BodyWriter writer(std::move(*file));
    if (auto copied = co_await copy_body(*req.body, writer); !copied) co_return copied.error();
    if (auto committed = co_await writer.file().commit(); !committed)
        co_return has_errno(committed.error(), EEXIST) ? changed : closing(storage_refusal(committed.error()));
    co_return Done{};
}

}  // namespace

asio::awaitable<Response> FileApi::save(Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(closing(path.error()));
    auto length = announced_length(req.headers);
    if (length && *length > size_limit) co_return refusal_answer(too_large);
    auto before = co_await store_.metadata(*path);
    const storage::Metadata* old = before ? &*before : nullptr;
    if (old && old->kind == storage::Kind::directory) co_return refusal_answer(is_a_folder);
    if (old && old->kind != storage::Kind::file) co_return refusal_answer(not_a_file);
    if (webdav::http_preconditions(req.headers, req.method, old)) co_return changed_answer(old);

    auto options = write_options(req.headers);
    std::optional<Refusal> refused;
    std::optional<storage::Metadata> meta;
    bool created = !old;
    if (length && *length <= small_body) {
        auto written = co_await save_small(store_, req, *path, options, *length);
        if (written) {
            created = written->created;
            meta = written->meta;
        } else {
            refused = written.error();
        }
    } else if (auto saved = co_await save_streamed(store_, req, *path, options); !saved) {
        refused = saved.error();
    }
    if (refused && refused->status == changed.status) {
        auto now = co_await store_.metadata(*path);
        co_return changed_answer(now ? &*now : nullptr);
    }
    if (refused) co_return refusal_answer(*refused);

    Response res = Response::text(created ? 201 : 200, "Saved");
    if (!meta)
        if (auto now = co_await store_.metadata(*path)) meta = *now;
    if (meta) add_validators(res.headers, *meta);
    co_return res;
}

}  // namespace kovo::fileapi
