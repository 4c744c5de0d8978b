// POST /api/file: the body becomes the file through the storage's whole-file write, the one PUT uses:
// an unnamed file beside the target, flushed, then renamed over it (mode kept, a symbolic link's target
// replaced), so a failed or cut-off save leaves the old file as it was. "if-match" and "if-none-match"
// guard against lost updates as on PUT. Every refusal closes the connection: its body may be unread.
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

bool announced_too_large(const Headers& headers)
{
    auto value = field(headers, "Content-Length");
    auto length = value ? parse_decimal(*value) : std::nullopt;
    return length && *length > size_limit;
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

}  // namespace

asio::awaitable<Response> FileApi::save(Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(closing(path.error()));
    if (announced_too_large(req.headers)) co_return refusal_answer(too_large);
    auto before = co_await store_.metadata(*path);
    const storage::Metadata* old = before ? &*before : nullptr;
    if (old && old->kind == storage::Kind::directory) co_return refusal_answer(is_a_folder);
    if (old && old->kind != storage::Kind::file) co_return refusal_answer(not_a_file);
    if (webdav::http_preconditions(req.headers, req.method, old)) co_return changed_answer(old);

    auto options = write_options(req.headers);
    std::optional<Refusal> refused;
    auto file = co_await store_.open_write(*path, options);
    if (!file) {
        refused = open_refusal(file.error(), options);
    } else {
        webdav::BodyWriter writer(std::move(*file));
        if (auto copied = co_await copy_body(*req.body, writer); !copied) refused = copied.error();
        else if (auto committed = co_await writer.file().commit(); !committed)
            refused = has_errno(committed.error(), EEXIST) ? changed : closing(storage_refusal(committed.error()));
    }
    if (refused && refused->status == changed.status) {
        auto now = co_await store_.metadata(*path);
        co_return changed_answer(now ? &*now : nullptr);
    }
    if (refused) co_return refusal_answer(*refused);

    Response res = Response::text(old ? 200 : 201, "Saved");
    if (auto meta = co_await store_.metadata(*path)) add_validators(res.headers, *meta);
    co_return res;
}

}  // namespace kovo::fileapi
