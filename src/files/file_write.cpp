// One write of a request body: the preconditions as the storage's check, one small-or-streamed decision,
// one copy loop.
#include "files/file_write.hpp"

#include "common/text.hpp"
#include "files/body_writer.hpp"
#include "files/preconditions.hpp"

#include <cerrno>

namespace kovo::files {

namespace {

// Read whole and written in one trip to the pool.
constexpr std::uint64_t small_body = 64 * 1024;

constexpr std::string_view precondition_fields[] = {"if-match", "if-none-match", "if-modified-since",
                                                     "if-unmodified-since"};

bool has_preconditions(const Headers& headers)
{
    for (auto name : precondition_fields)
        if (headers.contains(name)) return true;
    return false;
}

bool has_errno(std::error_code ec, int code) { return ec.category() == std::system_category() && ec.value() == code; }

std::optional<std::string_view> field(const Headers& headers, std::string_view name)
{
    auto value = headers.find(name);
    if (!value) return std::nullopt;
    return trim(*value);
}

// What the check saw, on the pool; the coroutine reads it once the storage is back.
struct Seen {
    const Request& req;
    const storage::WriteCheck& own;
    int looks = 0;
    bool existed = false;  // at the first look, as the write opened
    bool changed = false;
    std::error_code refused{};  // by the caller's own check
};

storage::WriteOptions write_options(Seen& seen, const WriteTarget& target)
{
    const Headers& headers = seen.req.headers;
    auto check = [seen = &seen](const storage::Metadata* current) -> std::error_code {
        if (seen->looks++ == 0) seen->existed = current != nullptr;
        // What the caller cannot write to at all is said first, whatever version the client saw.
        if (seen->own) seen->refused = seen->own(current);
        if (seen->refused) return seen->refused;
        if (http_preconditions(seen->req.headers, seen->req.method, current)) {
            seen->changed = true;
            return std::make_error_code(std::errc::operation_canceled);
        }
        return {};
    };
    return storage::WriteOptions{
        .create = field(headers, "if-match") != "*",
        .exclusive = field(headers, "if-none-match") == "*",
        .whole = !target.partial,
        .offset = target.offset,
        .check = check,
        // Without a precondition nothing can have stopped holding by then.
        .check_again = has_preconditions(headers),
        .cause = target.cause,
    };
}

// A failure of the storage, told apart from what the check decided. The conditions held a moment ago,
// so a file that appeared or went away since the check is a change too.
WriteFailure storage_failure(std::error_code ec, const Seen& seen, const storage::WriteOptions& options)
{
    if (seen.changed) return {WriteRefusal::changed, ec};
    if (seen.refused) return {WriteRefusal::refused, seen.refused};
    if ((has_errno(ec, EEXIST) && options.exclusive) || (has_errno(ec, ENOENT) && !options.create))
        return {WriteRefusal::changed, ec};
    return {WriteRefusal::storage, ec};
}

// The body into the writer as it arrives. A body longer than announced is refused before its excess is
// written, so a partial write never reaches past its range.
asio::awaitable<Result<Done, WriteFailure>> copy_body(BodyReader& body, BodyWriter& writer, const WriteTarget& target)
{
    std::uint64_t received = 0;
    for (;;) {
        auto piece = co_await body.read();
        if (!piece) co_return WriteFailure{WriteRefusal::cut_off, piece.error()};
        if (piece->empty()) break;
        if (target.length && piece->size() > *target.length - received)
            co_return WriteFailure{WriteRefusal::too_long, {}};
        if (piece->size() > target.limit - received) co_return WriteFailure{WriteRefusal::too_large, {}};
        if (auto added = co_await writer.add(*piece); !added)
            co_return WriteFailure{WriteRefusal::storage, added.error()};
        received += piece->size();
    }
    if (auto flushed = co_await writer.flush(); !flushed)
        co_return WriteFailure{WriteRefusal::storage, flushed.error()};
    if (target.length && received != *target.length) co_return WriteFailure{WriteRefusal::cut_off, body_ended_early()};
    co_return Done{};
}

// The whole body, then the write in one go; the new file's metadata comes back with it, so the answer
// needs no look-up.
asio::awaitable<Result<Written, WriteFailure>> write_small(const storage::Storage& store, std::string_view path,
                                                           Request& req, const WriteTarget& target, Seen& seen)
{
    auto body = co_await read_all(*req.body, *target.length);
    if (!body && body.error() == body_too_large()) co_return WriteFailure{WriteRefusal::too_long, {}};
    if (!body) co_return WriteFailure{WriteRefusal::cut_off, body.error()};
    if (body->size() != *target.length) co_return WriteFailure{WriteRefusal::cut_off, body_ended_early()};
    auto options = write_options(seen, target);
    auto written = co_await store.write_whole(path, *body, options);
    if (!written) co_return storage_failure(written.error(), seen, options);
    co_return Written{seen.existed, written->meta};
}

asio::awaitable<Result<Written, WriteFailure>> write_streamed(const storage::Storage& store, std::string_view path,
                                                              Request& req, const WriteTarget& target, Seen& seen)
{
    auto options = write_options(seen, target);
    auto file = co_await store.open_write(path, options);
    if (!file) co_return storage_failure(file.error(), seen, options);
    BodyWriter writer(std::move(*file));
    if (auto copied = co_await copy_body(*req.body, writer, target); !copied) {
        // What a partial write received still reaches the file; a whole one is let go of unseen.
        if (target.partial) co_await writer.flush();
        co_await writer.abandon();
        co_return copied.error();
    }
    if (auto committed = co_await writer.file().commit(); !committed)
        co_return storage_failure(committed.error(), seen, options);
    // The commit does not report the new file: it is looked at once more for the answer's validators.
    Written written{seen.existed, std::nullopt};
    if (auto now = co_await store.metadata(path)) written.meta = *now;
    co_return written;
}

}  // namespace

asio::awaitable<Result<Written, WriteFailure>> write_body(const storage::Storage& store, std::string_view path,
                                                          Request& req, WriteTarget target, storage::WriteCheck check)
{
    if (target.length && *target.length > target.limit) co_return WriteFailure{WriteRefusal::too_large, {}};
    Seen seen{.req = req, .own = check};
    if (!target.partial && target.length && *target.length <= small_body)
        co_return co_await write_small(store, path, req, target, seen);
    co_return co_await write_streamed(store, path, req, target, seen);
}

}  // namespace kovo::files
