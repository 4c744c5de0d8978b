// The WebDAV request handler: the method table, the shared pre-checks (method, path, body), dispatch.

#include "webdav/endpoint.hpp"

#include "common/text.hpp"
#include "files/error_statuses.hpp"
#include "webdav/conditional.hpp"
#include "webdav/methods.hpp"
#include "webdav/paths.hpp"

namespace kovo::webdav {

namespace {

constexpr std::size_t body_limit = 65536;

asio::awaitable<DavResult> copy_resource(DavRequest& dav) { return copy_or_move(dav, false); }
asio::awaitable<DavResult> move_resource(DavRequest& dav) { return copy_or_move(dav, true); }

constexpr DavMethod methods[] = {
    {"GET", get_or_head, BodyRule::none},
    {"HEAD", get_or_head, BodyRule::none},
    {"PUT", put_or_patch, BodyRule::streamed},
    {"PATCH", put_or_patch, BodyRule::streamed},
    {"PROPFIND", propfind, BodyRule::read},
    {"PROPPATCH", proppatch, BodyRule::read},
    {"MKCOL", make_collection, BodyRule::none},
    {"DELETE", delete_resource, BodyRule::none},
    {"COPY", copy_resource, BodyRule::none},
    {"MOVE", move_resource, BodyRule::none},
    {"LOCK", lock, BodyRule::read},
    {"UNLOCK", unlock, BodyRule::none},
    {"REPORT", nullptr, BodyRule::read},
    {"MKCALENDAR", nullptr, BodyRule::read},
    {"MKADDRESSBOOK", nullptr, BodyRule::read},
};

const DavMethod* find_method(std::string_view name)
{
    for (const auto& method : methods)
        if (method.name == name) return &method;
    return nullptr;
}

// The body of a method that does not stream it, read whole; 413 past the limit.
asio::awaitable<Result<std::string>> read_body(Request& req)
{
    auto body = co_await read_all(*req.body, body_limit);
    if (body) co_return std::move(*body);
    if (body.error() == body_too_large()) co_return HttpError{413, false};
    co_return files::io_error(body.error());
}

// The method's work, after the body when there may be one: the one coroutine of a WebDAV request.
asio::awaitable<Response> run(const DavMethod& method, DavRequest dav, bool read_first)
{
    std::optional<DavResult> result;
    bool failed = false;
    try {
        if (read_first) {
            auto read = co_await read_body(dav.req);
            if (!read) result.emplace(read.error());
            else if (method.body == BodyRule::none && !read->empty()) result.emplace(HttpError{415, false});
            else dav.body = std::move(*read);
        }
        if (!result && !method.handler) result.emplace(HttpError{501, true});
        if (!result) result.emplace(co_await method.handler(dav));
    } catch (...) {
        failed = true;  // a bug below; the client still gets an answer and the connection a clean end
    }
    if (failed) co_return error_answer({500, true}, dav.microsoft);
    if (!*result) co_return error_answer(result->error(), dav.microsoft);
    co_return std::move(result->value());
}

}  // namespace

std::span<const DavMethod> dav_methods() { return methods; }

Endpoint::Endpoint(std::shared_ptr<const storage::Storage> store)
    : store_(std::move(store)), texts_(std::make_shared<files::ListingTexts>())
{
}

// The checks that need no waiting are made here, so a refused request runs no coroutine of its own.
Answer Endpoint::handle(Request& req) const
{
    bool microsoft = is_microsoft_client(req.headers);
    try {
        const DavMethod* method = find_method(req.method);
        if (!method) return error_answer({501, true}, microsoft);
        auto path = to_resource_path(req.path());
        if (!path) return error_answer(path.error(), microsoft);
        if (is_if_header_too_large(req.headers)) return error_answer({400, true}, microsoft);
        bool read_first = method->body != BodyRule::streamed && !req.body->known_empty();
        if (!read_first && !method->handler) return error_answer({501, true}, microsoft);
        return run(*method, DavRequest{req, std::move(*path), {}, microsoft, *store_, *texts_}, read_first);
    } catch (...) {
        return error_answer({500, true}, microsoft);
    }
}

bool is_microsoft_client(const Headers& headers)
{
    auto agent = headers.find("user-agent");
    return agent && is_visible_text(*agent) && agent->find("Microsoft") != std::string::npos;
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
