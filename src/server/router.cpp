#include "server/router.hpp"

#include "assets/handlers.hpp"
#include "server/access.hpp"
#include "server/content_policy.hpp"
#include "server/host_check.hpp"
#include "server/login_throttle.hpp"
#include "server/origin_check.hpp"
#include "server/rpc.hpp"
#include "fileapi/file_api.hpp"
#include "webdav/endpoint.hpp"

#include <optional>

namespace kovo {

namespace {

constexpr std::string_view cors_methods = "GET,POST,DELETE,OPTIONS,PUT,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK";
constexpr std::string_view cors_vary = "origin, access-control-request-method, access-control-request-headers";

// The checks of the WebDAV endpoint, in its order; the editor's APIs share them. A refused login may
// wait before it is answered (login_throttle.hpp).
asio::awaitable<std::optional<Response>> refuse_access(const AppState& state, const Request& req)
{
    if (!is_ip_allowed(state, req.peer)) co_return access_denied();
    if (!is_origin_allowed(state, req)) co_return origin_not_allowed();
    if (!state.args.dav_guest) {
        auto login = co_await check_login(state, req);  // g++ 12 temporaries: see README
        if (!login) co_return unauthorized();
    }
    co_return std::nullopt;
}

// Pages and assets, like the WebDAV endpoint, are for clients on the allow-list only.
template <Response (*handler)(const Request&)>
asio::awaitable<Response> listed_only(const AppState& state, Request& req)
{
    if (!is_ip_allowed(state, req.peer)) co_return access_denied();
    co_return handler(req);
}

asio::awaitable<Response> dav_handler(const AppState& state, Request& req)
{
    auto refused = co_await refuse_access(state, req);  // g++ 12 temporaries: see README
    if (refused) co_return std::move(*refused);
    co_return co_await state.dav_handler->handle(req);
}

asio::awaitable<Response> listing_route(const AppState& state, Request& req)
{
    auto refused = co_await refuse_access(state, req);  // g++ 12 temporaries: see README
    if (refused) co_return std::move(*refused);
    co_return co_await state.file_api->list(req);
}

asio::awaitable<Response> file_route(const AppState& state, Request& req)
{
    auto refused = co_await refuse_access(state, req);  // g++ 12 temporaries: see README
    if (refused) co_return std::move(*refused);
    if (req.method == "POST") co_return co_await state.file_api->save(req);
    co_return co_await state.file_api->load(req);
}

asio::awaitable<Response> rpc_route(const AppState&, Request& req) { return rpc_handler(req); }

struct Route {
    std::string_view path;     // matched exactly, as received
    std::string_view methods;  // accepted, as the "allow" of a 405 lists them; HEAD runs the GET handler
    asio::awaitable<Response> (*handler)(const AppState&, Request&);
    bool file_api = false;     // only with --file-api; without it the path falls to the fallback
};

constexpr Route routes[] = {
    {"/", "GET,HEAD", listed_only<index_handler>},
    {"/editor", "GET,HEAD", listed_only<index_handler>},
    {"/edit", "GET,HEAD", listed_only<edit_handler>},
    {"/rpc", "POST", rpc_route},
    {"/api/files", "GET,HEAD", listing_route, true},
    {"/api/file", "GET,HEAD,POST", file_route, true},
};

bool is_listed(std::string_view methods, std::string_view method)
{
    for (;;) {
        std::size_t comma = methods.find(',');
        if (methods.substr(0, comma) == method) return true;
        if (comma == std::string_view::npos) return false;
        methods.remove_prefix(comma + 1);
    }
}

Response method_not_allowed(std::string_view allow)
{
    Response res;
    res.status = 405;
    res.headers.add("allow", std::string(allow));
    return res;
}

// Exact routes answer only their methods (the session drops the body of a HEAD answer); "/dav" paths
// take every method; everything else falls to the asset fallback.
asio::awaitable<Response> route(const AppState& state, Request& req)
{
    std::string_view path = req.path();
    for (const Route& exact : routes) {
        if (path != exact.path || (exact.file_api && !state.file_api)) continue;
        if (!is_listed(exact.methods, req.method)) co_return method_not_allowed(exact.methods);
        co_return co_await exact.handler(state, req);
    }
    if (is_dav_path(path)) co_return co_await dav_handler(state, req);
    co_return co_await listed_only<static_handler>(state, req);
}

// Every OPTIONS is a preflight, answered here without any handler or access check. WebDAV clients
// probe OPTIONS for the protocol level, so "/dav" paths also say what they speak.
Response preflight(std::string_view path)
{
    Response res;
    res.headers.add("vary", std::string(cors_vary));
    res.headers.add("access-control-allow-methods", std::string(cors_methods));
    res.headers.add("access-control-allow-headers", "*");
    res.headers.add("access-control-allow-origin", "*");
    if (is_dav_path(path)) {
        res.headers.add("DAV", "1, 2, sabredav-partialupdate");
        res.headers.add("MS-Author-Via", "DAV");
    }
    return res;
}

// A request naming a foreign host (a rebound DNS name) is refused before anything else, preflights too.
asio::awaitable<Response> cors_stage(const AppState& state, Request& req)
{
    Response res = host_not_allowed();
    if (is_host_allowed(state, req)) {
        if (req.method == "OPTIONS") co_return preflight(req.path());
        res = co_await route(state, req);
    }
    res.headers.set("access-control-allow-origin", "*");
    res.headers.add("vary", std::string(cors_vary));
    co_return res;
}

}  // namespace

bool is_dav_path(std::string_view path) { return path == "/dav" || path.starts_with("/dav/"); }

void frame_headers(Response& res)
{
    res.headers.set("x-frame-options", "ALLOWALL");
    res.headers.set("content-security-policy", "frame-ancestors *");
    res.headers.set("access-control-allow-credentials", "true");
}

Handler make_router(std::shared_ptr<const AppState> state)
{
    return [state](Request& req) -> asio::awaitable<Response> {
        Response res = co_await cors_stage(*state, req);
        frame_headers(res);
        if (serves_user_content(req)) sandbox_user_content(res);
        co_return res;
    };
}

}  // namespace kovo
