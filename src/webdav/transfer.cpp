// GET, HEAD, PUT and PATCH: file contents in and out, whole or in byte ranges.
#include "common/media_types.hpp"
#include "common/text.hpp"
#include "files/error_statuses.hpp"
#include "files/file_body.hpp"
#include "files/file_write.hpp"
#include "files/preconditions.hpp"
#include "files/ranges.hpp"
#include "files/validators.hpp"
#include "webdav/conditional.hpp"
#include "webdav/dav_request.hpp"
#include "webdav/paths.hpp"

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

// The headers every answer about an open file carries.
Response file_answer(const storage::Metadata& meta)
{
    Response res;
    files::add_validators(res.headers, meta);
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

files::RangeSelection requested_ranges(const Headers& headers, const storage::Metadata& meta)
{
    auto value = field(headers, "Range");
    if (!value || !files::if_range_allows(headers, meta)) return {};
    return files::select_ranges(*value, meta.size);
}

// Status, type and length for the ranges to send; the body parts to match.
files::FileBodyParts describe_content(Response& res, files::RangeSelection selection, const storage::Metadata& meta,
                                      std::string_view type)
{
    files::FileBodyParts parts{{selection.ranges.begin(), selection.ranges.end()}, false, meta.size, type};
    if (parts.ranges.size() > 1) {
        res.status = 206;
        parts.multipart = true;
        res.headers.add("Content-Type", "multipart/byteranges; boundary=" + std::string(files::multipart_boundary));
        return parts;
    }
    res.headers.add("Content-Type", Headers::Text::lasting(type));
    if (parts.ranges.empty()) {
        res.headers.add("Content-Length", std::to_string(meta.size));
        if (meta.size > 0) parts.ranges.push_back({0, meta.size - 1});
        return parts;
    }
    const files::ByteRange& range = parts.ranges.front();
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

Result<files::WriteTarget> patch_target(const Headers& headers, std::optional<std::uint64_t> expected,
                                 std::uint64_t current_size)
{
    if (field(headers, "Content-Type") != partial_update_type) return HttpError{415, true};
    if (!expected) return HttpError{411, true};
    auto value = field(headers, "x-update-range");
    auto range = value ? files::parse_update_range(*value) : std::nullopt;
    if (!range) return HttpError{400, true};
    auto offset = files::update_offset(*range, *expected, current_size);
    if (!offset) return offset.error();
    return files::WriteTarget{.length = expected, .partial = true, .offset = *offset};
}

Result<files::WriteTarget> put_target(const Headers& headers, std::optional<std::uint64_t> expected)
{
    auto value = field(headers, "Content-Range");
    if (!value) return files::WriteTarget{.length = expected};
    auto range = files::parse_content_range(*value);
    if (!range) return HttpError{400, true};
    // Compared as last - first: the length wraps to 0 for a range over all 2^64 offsets.
    std::uint64_t span = range->last - range->first;
    if (expected && (*expected == 0 || *expected - 1 != span)) return HttpError{416, true};
    if (!expected && range->length() == 0) return HttpError{400, true};  // no body is 2^64 bytes long
    return files::WriteTarget{.length = range->length(), .partial = true, .offset = range->first};
}

// The failure of a write as an error answer; every one closes, as the body may be unread.
HttpError write_error(const files::WriteFailure& failure)
{
    switch (failure.why) {
    case files::WriteRefusal::changed: return HttpError{412, true};
    case files::WriteRefusal::cut_off:
        return failure.error == body_ended_early() ? HttpError{400, true} : files::io_error(failure.error);
    case files::WriteRefusal::too_long: return HttpError{400, true};
    case files::WriteRefusal::too_large: return HttpError{413, true};
    case files::WriteRefusal::refused:
    case files::WriteRefusal::storage: break;
    }
    return files::storage_status(failure.error);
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
    if (!opened) co_return files::storage_status(opened.error());
    if (opened->meta.kind == storage::Kind::directory) co_return collection_answer(dav.path);
    // Neither a regular file nor a directory: a device or a pipe, never opened.
    if (!opened->file) co_return HttpError{405, false};
    const storage::Metadata& meta = opened->meta;

    Response res = file_answer(meta);
    auto type = media_type_for(dav.path);
    // Without an "If" header no other resource is looked up: the preconditions are decided at once.
    int status = 0;
    if (dav.req.headers.contains("If")) status = co_await check_conditions(dav, &meta, Order::read);
    else status = files::http_preconditions(dav.req.headers, dav.req.method, &meta);
    if (status) {
        res.status = status;
        res.headers.add("Content-Type", Headers::Text::lasting(type));
        res.headers.add("Content-Length", std::to_string(head || status == 304 ? meta.size : 0));
        co_return res;
    }
    auto selection = requested_ranges(dav.req.headers, meta);
    if (!selection.satisfiable) co_return unsatisfiable(std::move(res), meta.size);
    auto parts = describe_content(res, std::move(selection), meta, type);
    auto body = std::make_unique<files::FileBody>(std::move(opened->file), std::move(parts));
    if (!body->at_start() && !co_await body->start()) co_return unsatisfiable(file_answer(meta), meta.size);
    if (!head) res.body = std::move(body);
    co_return res;
}

// The "If" header is evaluated here, against a look-up; the HTTP preconditions by the write itself, on
// the pool against the file as it is then.
asio::awaitable<DavResult> put_or_patch(DavRequest& dav)
{
    const Headers& headers = dav.req.headers;
    auto expected = expected_length(headers);
    bool patch = dav.req.method == "PATCH";
    std::optional<storage::FsResult<storage::Metadata>> before;
    if (patch || headers.contains("If")) before = co_await dav.store.metadata(dav.path);
    const storage::Metadata* old = before && *before ? &**before : nullptr;
    auto target = patch ? patch_target(headers, expected, old ? old->size : 0) : put_target(headers, expected);
    if (!target) co_return target.error();
    if (headers.contains("If") && !(co_await evaluate_if(dav, old)).satisfied) co_return HttpError{412, true};

    auto written = co_await files::write_body(dav.store, dav.path, dav.req, *target);
    if (!written) co_return write_error(written.error());
    Response res;
    res.status = written->existed ? 204 : 201;
    if (!written->existed) res.headers.add("Content-Length", "0");
    if (written->meta) files::add_validators(res.headers, *written->meta);
    co_return res;
}

}  // namespace kovo::webdav
