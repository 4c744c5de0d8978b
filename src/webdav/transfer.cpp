// GET, HEAD, PUT and PATCH: file contents in and out, whole or in byte ranges.
#include "common/media_types.hpp"
#include "common/text.hpp"
#include "webdav/body_writer.hpp"
#include "webdav/conditional.hpp"
#include "webdav/dav_request.hpp"
#include "webdav/error_statuses.hpp"
#include "webdav/file_body.hpp"
#include "common/http_date.hpp"
#include "webdav/paths.hpp"
#include "webdav/ranges.hpp"

namespace kovo::webdav {

namespace {

constexpr std::string_view partial_update_type = "application/x-sabredav-partialupdate";

// The first field of that name, trimmed; none when absent.
std::optional<std::string_view> field(const Headers& headers, std::string_view name)
{
    auto value = headers.find(name);
    if (!value) return std::nullopt;
    return trim(*value);
}

void set_validators(Headers& headers, const Metadata& meta)
{
    thread_local std::string text;  // room to format in: the fields copy what they keep
    if (meta.mtime) {
        text.clear();
        append_http_date(text, meta.mtime->sec);
        headers.add("last-modified", text);
    }
    text.assign("\"");
    if (append_entity_tag(text, meta)) headers.add("etag", text.append("\""));
}

// The headers every answer about an open file carries.
Response file_answer(const Metadata& meta)
{
    Response res;
    set_validators(res.headers, meta);
    res.headers.add("Accept-Ranges", "bytes");
    return res;
}

Response with_length(int status, std::uint64_t length)
{
    Response res;
    res.status = status;
    res.headers.add("Content-Length", std::to_string(length));
    return res;
}

// ---- GET and HEAD ----

Result<Response> collection_answer(const std::string& path)
{
    // No index file and no listing page: only the redirect to the collection form is offered.
    if (path.ends_with('/')) return HttpError{405, true};
    Response res = with_length(302, 0);
    res.headers.add("Location", resource_url(path + "/"));
    return res;
}

// RFC 7233 §3.2: a date matches only the exact modification second, a tag only under strong comparison;
// anything else, unparsable included, sends the whole file.
bool if_range_allows(const Headers& headers, const Metadata& meta)
{
    auto value = field(headers, "If-Range");
    if (!value) return true;
    if (auto tag = parse_entity_tag(*value)) return strong_match(*tag, entity_tag(meta));
    auto date = parse_http_date(*value);
    return date && meta.mtime && *date == meta.mtime->sec;
}

RangeSelection requested_ranges(const Headers& headers, const Metadata& meta)
{
    auto value = field(headers, "Range");
    if (!value || !if_range_allows(headers, meta)) return {};
    return select_ranges(*value, meta.size);
}

// Status, type and length for the ranges to send; the body parts to match.
FileBodyParts describe_content(Response& res, RangeSelection selection, const Metadata& meta, std::string_view type)
{
    FileBodyParts parts{{selection.ranges.begin(), selection.ranges.end()}, false, meta.size, type};
    if (parts.ranges.size() > 1) {
        res.status = 206;
        parts.multipart = true;
        res.headers.add("Content-Type", "multipart/byteranges; boundary=" + std::string(multipart_boundary));
        return parts;
    }
    res.headers.add("Content-Type", Headers::Text::lasting(type));
    if (parts.ranges.empty()) {
        res.headers.add("Content-Length", std::to_string(meta.size));
        if (meta.size > 0) parts.ranges.push_back({0, meta.size - 1});
        return parts;
    }
    const ByteRange& range = parts.ranges.front();
    res.status = 206;
    res.headers.add("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                         "/" + std::to_string(meta.size));
    res.headers.add("Content-Length", std::to_string(range.length()));
    return parts;
}

Response unsatisfiable(Response res, std::uint64_t size)
{
    res.status = 416;
    res.headers.add("Content-Range", "bytes */" + std::to_string(size));
    res.headers.add("Content-Length", "0");
    return res;
}

// ---- PUT and PATCH ----

// "Content-Length" counts only when every value is the same number; "X-Expected-Entity-Length" wins.
std::optional<std::uint64_t> expected_length(const Headers& headers)
{
    if (auto value = field(headers, "X-Expected-Entity-Length"))
        if (auto length = parse_decimal(*value)) return length;
    std::optional<std::uint64_t> length;
    for (auto value : headers.find_all("Content-Length")) {
        auto parsed = parse_decimal(trim(value));
        if (!parsed || (length && *length != *parsed)) return std::nullopt;
        length = parsed;
    }
    return length;
}

struct WriteTarget {
    std::optional<std::uint64_t> expected;  // body length, when known
    bool partial = false;
    std::uint64_t offset = 0;
};

Result<WriteTarget> patch_target(const Headers& headers, std::optional<std::uint64_t> expected,
                                 std::uint64_t current_size)
{
    if (field(headers, "Content-Type") != partial_update_type) return HttpError{415, true};
    if (!expected) return HttpError{411, true};
    auto value = field(headers, "x-update-range");
    auto range = value ? parse_update_range(*value) : std::nullopt;
    if (!range) return HttpError{400, true};
    auto offset = update_offset(*range, *expected, current_size);
    if (!offset) return offset.error();
    return WriteTarget{expected, true, *offset};
}

Result<WriteTarget> put_target(const Headers& headers, std::optional<std::uint64_t> expected)
{
    auto value = field(headers, "Content-Range");
    if (!value) return WriteTarget{expected, false, 0};
    auto range = parse_content_range(*value);
    if (!range) return HttpError{400, true};
    // Compared as last - first: the length wraps to 0 for a range over all 2^64 offsets.
    std::uint64_t span = range->last - range->first;
    if (expected && (*expected == 0 || *expected - 1 != span)) return HttpError{416, true};
    if (!expected && range->length() == 0) return HttpError{400, true};  // no body is 2^64 bytes long
    return WriteTarget{range->length(), true, range->first};
}

WriteOptions write_options(const Headers& headers, const WriteTarget& target)
{
    return WriteOptions{
        .create = field(headers, "if-match") != "*",
        .exclusive = field(headers, "if-none-match") == "*",
        .whole = !target.partial,
        .offset = target.offset,
    };
}

// A body that ended before its announced length is the client's fault: shorter than announced.
HttpError body_read_error(std::error_code ec)
{
    return ec == body_ended_early() ? HttpError{400, true} : io_error(ec);
}

// The body goes to the file as it arrives. A body longer than announced is refused before its excess
// is written, so a partial update never reaches past its range.
asio::awaitable<Result<Done>> copy_body(BodyReader& body, BodyWriter& writer, std::optional<std::uint64_t> expected)
{
    std::uint64_t received = 0;
    for (;;) {
        auto piece = co_await body.read();
        if (!piece) co_return body_read_error(piece.error());
        if (piece->empty()) break;
        if (expected && piece->size() > *expected - received) co_return HttpError{400, true};
        if (auto put = co_await writer.add(*piece); !put) co_return fs_error(put.error());
        received += piece->size();
    }
    if (auto put = co_await writer.flush(); !put) co_return fs_error(put.error());
    if (expected && received != *expected) co_return HttpError{400, true};
    co_return Done{};
}

// A PUT of the whole file with a small announced body is read first (it mostly came with the head), and
// written in one trip to the pool: existence check, open, write, flush, putting it in place and the new
// metadata. Its preconditions, if any, are checked in between against what the caches know.
constexpr std::uint64_t small_body = 64 * 1024;
constexpr std::string_view precondition_fields[] = {"If", "If-Match", "If-None-Match", "If-Modified-Since",
                                                     "If-Unmodified-Since"};

bool is_small_whole_put(const DavRequest& dav, std::optional<std::uint64_t> expected)
{
    return dav.req.method == "PUT" && expected && *expected <= small_body && !dav.req.headers.find("Content-Range");
}

bool has_preconditions(const Headers& headers)
{
    for (auto name : precondition_fields)
        if (headers.find(name)) return true;
    return false;
}

asio::awaitable<DavResult> put_small(DavRequest& dav, std::uint64_t expected)
{
    auto body = co_await read_all(*dav.req.body, expected);
    if (!body) co_return body.error() == body_too_large() ? HttpError{400, true} : body_read_error(body.error());
    if (body->size() != expected) co_return HttpError{400, true};
    const Headers& headers = dav.req.headers;
    if (has_preconditions(headers)) {
        auto before = co_await dav.store.metadata(dav.path);
        if (int status = co_await check_conditions(dav, before ? &*before : nullptr, Order::write))
            co_return HttpError{status, true};
    }
    auto written = co_await dav.store.write_whole(dav.path, *body, write_options(headers, WriteTarget{}));
    if (!written) co_return fs_error(written.error());
    Response res;
    res.status = written->created ? 201 : 204;
    if (written->created) res.headers.add("Content-Length", "0");
    set_validators(res.headers, written->meta);
    co_return res;
}

asio::awaitable<Response> written_answer(const DavRequest& dav, bool existed)
{
    Response res;
    res.status = existed ? 204 : 201;
    if (!existed) res.headers.add("Content-Length", "0");
    if (auto meta = co_await dav.store.metadata(dav.path)) set_validators(res.headers, *meta);
    co_return res;
}

}  // namespace

asio::awaitable<DavResult> get_or_head(DavRequest& dav)
{
    bool head = dav.req.method == "HEAD";
    if (!head && dav.path == "/remote.php/webdav/") {
        Response res = with_length(200, 0);
        res.headers.add("Accept-Ranges", "bytes");
        co_return res;
    }
    auto quick = dav.store.try_open_file(dav.path);  // the cache's answer needs no coroutine
    if (!quick) quick = co_await dav.store.open_file(dav.path);
    auto& opened = *quick;
    if (!opened) co_return fs_error(opened.error());
    if (opened->meta.kind == Kind::directory) co_return collection_answer(dav.path);
    // Neither a regular file nor a directory: a device or a pipe, never opened.
    if (!opened->file) co_return HttpError{405, false};
    const Metadata& meta = opened->meta;

    Response res = file_answer(meta);
    auto type = media_type_for(dav.path);
    // Without an "If" header no other resource is looked up: the preconditions are decided at once.
    int status = 0;
    if (dav.req.headers.contains("If")) status = co_await check_conditions(dav, &meta, Order::read);
    else status = http_preconditions(dav.req.headers, dav.req.method, &meta);
    if (status) {
        res.status = status;
        res.headers.add("Content-Type", Headers::Text::lasting(type));
        res.headers.add("Content-Length", std::to_string(head || status == 304 ? meta.size : 0));
        co_return res;
    }
    auto selection = requested_ranges(dav.req.headers, meta);
    if (!selection.satisfiable) co_return unsatisfiable(std::move(res), meta.size);
    auto parts = describe_content(res, std::move(selection), meta, type);
    auto body = std::make_unique<FileBody>(std::move(opened->file), std::move(parts));
    if (!body->at_start() && !co_await body->start()) co_return unsatisfiable(file_answer(meta), meta.size);
    if (!head) res.body = std::move(body);
    co_return res;
}

asio::awaitable<DavResult> put_or_patch(DavRequest& dav)
{
    const Headers& headers = dav.req.headers;
    auto expected = expected_length(headers);
    if (is_small_whole_put(dav, expected)) co_return co_await put_small(dav, *expected);
    auto before = co_await dav.store.metadata(dav.path);
    const Metadata* old = before ? &*before : nullptr;
    auto target = dav.req.method == "PATCH" ? patch_target(headers, expected, old ? old->size : 0)
                                            : put_target(headers, expected);
    if (!target) co_return target.error();
    if (int status = co_await check_conditions(dav, old, Order::write)) co_return HttpError{status, true};

    auto file = co_await dav.store.open_write(dav.path, write_options(headers, *target));
    if (!file) co_return fs_error(file.error());
    BodyWriter writer(std::move(*file));
    if (auto copied = co_await copy_body(*dav.req.body, writer, target->expected); !copied) {
        // What was received still reaches the file; only a commit would make a whole write visible.
        co_await writer.flush();
        co_await writer.abandon();
        co_return copied.error();
    }
    if (auto committed = co_await writer.file().commit(); !committed) co_return fs_error(committed.error());
    co_return co_await written_answer(dav, old != nullptr);
}

}  // namespace kovo::webdav
