// The WebDAV request handler: shared pre-checks (method, path, body), then one switch on the method.

#include "webdav/endpoint.hpp"

#include "webdav/conditional.hpp"

#include "webdav/dav_request.hpp"
#include "webdav/errors.hpp"
#include "webdav/paths.hpp"

#include <array>

namespace kovo::webdav {

namespace {

constexpr std::size_t body_limit = 65536;

enum class Method {
    get, head, put, patch, propfind, proppatch, mkcol, remove, copy, move, lock, unlock,
    report, mkcalendar, mkaddressbook,
};

struct MethodEntry {
    std::string_view name;
    Method method;
    bool takes_body;
};

// Names match with their letter case (RFC 9110 §9.1). OPTIONS never gets here: the CORS stage answers it.
constexpr std::array<MethodEntry, 15> methods = {{
    {"GET", Method::get, false},
    {"HEAD", Method::head, false},
    {"PUT", Method::put, true},
    {"PATCH", Method::patch, true},
    {"PROPFIND", Method::propfind, true},
    {"PROPPATCH", Method::proppatch, true},
    {"MKCOL", Method::mkcol, false},
    {"DELETE", Method::remove, false},
    {"COPY", Method::copy, false},
    {"MOVE", Method::move, false},
    {"LOCK", Method::lock, true},
    {"UNLOCK", Method::unlock, false},
    {"REPORT", Method::report, true},
    {"MKCALENDAR", Method::mkcalendar, true},
    {"MKADDRESSBOOK", Method::mkaddressbook, true},
}};

const MethodEntry* find_method(std::string_view name)
{
    for (const auto& entry : methods)
        if (entry.name == name) return &entry;
    return nullptr;
}

bool streams_body(Method m) { return m == Method::put || m == Method::patch; }

asio::awaitable<DavResult> dispatch(Method method, DavRequest& dav)
{
    switch (method) {
    case Method::get:
    case Method::head: co_return co_await get_or_head(dav);
    case Method::put:
    case Method::patch: co_return co_await put_or_patch(dav);
    case Method::propfind: co_return co_await propfind(dav);
    case Method::proppatch: co_return co_await proppatch(dav);
    case Method::mkcol: co_return co_await make_collection(dav);
    case Method::remove: co_return co_await delete_resource(dav);
    case Method::copy: co_return co_await copy_or_move(dav, false);
    case Method::move: co_return co_await copy_or_move(dav, true);
    case Method::lock: co_return co_await lock(dav);
    case Method::unlock: co_return co_await unlock(dav);
    case Method::report:
    case Method::mkcalendar:
    case Method::mkaddressbook: break;  // recognised, not served
    }
    co_return HttpError{501, true};
}

// The body of a method that does not stream it, read whole; 413 past the limit.
asio::awaitable<Result<std::string>> read_body(Request& req)
{
    auto body = co_await read_all(*req.body, body_limit);
    if (body) co_return std::move(*body);
    if (body.error() == body_too_large()) co_return HttpError{413, false};
    co_return io_error(body.error());
}

asio::awaitable<DavResult> run_request(Request& req, bool microsoft, const Storage& store)
{
    const MethodEntry* entry = find_method(req.method);
    if (!entry) co_return HttpError{501, true};
    auto path = to_resource_path(req.path());
    if (!path) co_return path.error();
    if (is_if_header_too_large(req.headers)) co_return HttpError{400, true};

    std::string body;
    if (!streams_body(entry->method)) {
        auto read = co_await read_body(req);
        if (!read) co_return read.error();
        body = std::move(*read);
    }
    if (!entry->takes_body && !body.empty()) co_return HttpError{415, false};

    DavRequest dav{req, std::move(*path), std::move(body), microsoft, store};
    co_return co_await dispatch(entry->method, dav);
}

}  // namespace

Endpoint::Endpoint(std::string content_dir) : store_(std::move(content_dir)) {}

asio::awaitable<Response> Endpoint::handle(Request& req) const
{
    bool microsoft = is_microsoft_client(req.headers);
    std::optional<DavResult> result;
    try {
        result.emplace(co_await run_request(req, microsoft, store_));
    } catch (...) {
        // A bug below; the client still gets an answer and the connection a clean end.
    }
    if (!result) co_return error_answer({500, true}, microsoft);
    if (!*result) co_return error_answer(result->error(), microsoft);
    co_return std::move(result->value());
}

bool is_microsoft_client(const Headers& headers)
{
    const std::string* agent = headers.find("user-agent");
    if (!agent) return false;
    for (unsigned char c : *agent)
        if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
    return agent->find("Microsoft") != std::string::npos;
}

Response error_answer(const HttpError& error, bool microsoft)
{
    Response res;
    res.status = error.status;
    if (microsoft && error.status == 404) {
        // Keeps the Windows WebDAV redirector from caching that the resource is missing.
        res.headers.add("Cache-Control", "no-store, no-cache, must-revalidate");
        res.headers.add("pragma", "no-cache");
        res.headers.add("Expires", "0");
        res.headers.add("Vary", "*");
    }
    res.headers.add("Content-Length", "0");
    if (error.must_close) res.headers.add("connection", "close");
    res.body = std::string();
    return res;
}

}  // namespace kovo::webdav
