#include "server/router.hpp"

#include "assets/handlers.hpp"
#include "server/access.hpp"
#include "server/content_policy.hpp"
#include "server/host_check.hpp"
#include "server/login_throttle.hpp"
#include "server/origin_check.hpp"
#include "server/rpc.hpp"
#include "fileapi/event_feed.hpp"
#include "fileapi/file_api.hpp"
#include "fileapi/history_api.hpp"
#include "search/search_api.hpp"
#include "voice/service.hpp"
#include "webdav/endpoint.hpp"

#include <optional>

namespace kovo {

namespace {

constexpr std::string_view cors_methods = "GET,POST,DELETE,OPTIONS,PUT,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK";
constexpr std::string_view cors_vary = "origin, access-control-request-method, access-control-request-headers";

// The checks of the WebDAV endpoint, in its order; the editor's APIs share them. A refused login may
// wait before it is answered (login_throttle.hpp).
std::optional<Answer> refuse_access(const AppState& state, const Request& req)
{
    if (!is_ip_allowed(state, req.peer)) return access_denied();
    if (!is_origin_allowed(state, req)) return origin_not_allowed();
    if (!state.args.dav_guest) return refuse_login(state, req);
    return std::nullopt;
}

// Pages and assets, like the WebDAV endpoint, are for clients on the allow-list only.
template <Response (*handler)(const Request&)>
Answer listed_only(const AppState& state, Request& req)
{
    if (!is_ip_allowed(state, req.peer)) return access_denied();
    return handler(req);
}

Answer dav_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    return state.webdav->handle(req);
}

Answer listing_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    return state.file_api->list(req);
}

Answer file_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    if (req.method == "POST") return state.file_api->save(req);
    return state.file_api->load(req);
}

Answer events_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    return state.event_feed->open(req);
}

// The version store's routes; with history off they answer as a path the server does not have.
template <auto call>
Answer history_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    if (!state.history_api) return Response::text(404, "Not found");
    return ((*state.history_api).*call)(req);
}

Answer zip_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    return state.file_api->zip(req);
}

Answer find_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    return state.search->find(req);
}

Answer search_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    return state.search->search(req);
}

Answer search_status_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    return state.search->status();
}

Answer rpc_route(const AppState&, Request& req) { return rpc_handler(req); }

// A page of another origin must not record into this server, so the file API's checks come first.
Answer voice_route(const AppState& state, Request& req)
{
    if (auto refused = refuse_access(state, req)) return std::move(*refused);
    Response res = Response::text(426, "WebSocket upgrade required");
    res.headers.add("upgrade", "websocket");
    auto upgrade = req.headers.find("upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket")) return res;
    res.upgrade = [voice = state.voice](MessageChannel& channel) { return voice->serve(channel); };
    return res;
}

struct Route {
    std::string_view path;     // matched exactly, as received
    std::string_view methods;  // accepted, as the "allow" of a 405 lists them; HEAD runs the GET handler
    Answer (*handler)(const AppState&, Request&);
    bool file_api = false;     // only with --file-api; without it the path falls to the fallback
    bool voice = false;        // only with --voice and its model; without, the path falls to the fallback
};

constexpr Route routes[] = {
    {"/", "GET,HEAD", listed_only<index_handler>},
    {"/editor", "GET,HEAD", listed_only<index_handler>},
    {"/edit", "GET,HEAD", listed_only<edit_handler>},
    {"/rpc", "POST", rpc_route},
    {"/api/files", "GET,HEAD", listing_route, true},
    {"/api/file", "GET,HEAD,POST", file_route, true},
    {"/api/history", "GET,HEAD", history_route<&fileapi::HistoryApi::list>, true},
    {"/api/history/file", "GET,HEAD", history_route<&fileapi::HistoryApi::load>, true},
    {"/api/history/restore", "POST", history_route<&fileapi::HistoryApi::restore>, true},
    {"/api/trash", "GET,HEAD", history_route<&fileapi::HistoryApi::trash>, true},
    {"/api/trash/restore", "POST", history_route<&fileapi::HistoryApi::restore_removed>, true},
    {"/api/zip", "GET,HEAD", zip_route, true},
    {"/api/find", "GET,HEAD", find_route, true},
    {"/api/search", "GET", search_route, true},
    {"/api/search-status", "GET,HEAD", search_status_route, true},
    {"/api/events", "GET", events_route, true},
    {"/ws/voice", "GET", voice_route, false, true},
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
    res.headers.add("allow", Headers::Text::lasting(allow));
    return res;
}

// Exact routes answer only their methods (the session drops the body of a HEAD answer); "/dav" paths
// take every method; everything else falls to the asset fallback.
Answer route(const AppState& state, Request& req)
{
    std::string_view path = req.path();
    for (const Route& exact : routes) {
        if (path != exact.path || (exact.file_api && !state.file_api) || (exact.voice && !state.voice)) continue;
        if (!is_listed(exact.methods, req.method)) return method_not_allowed(exact.methods);
        return exact.handler(state, req);
    }
    if (is_dav_path(path)) return dav_route(state, req);
    return listed_only<static_handler>(state, req);
}

// Every OPTIONS is a preflight, answered here without any handler or access check. WebDAV clients
// probe OPTIONS for the protocol level, so "/dav" paths also say what they speak.
Response preflight(std::string_view path)
{
    Response res;
    res.headers.add("vary", Headers::Text::lasting(cors_vary));
    res.headers.add("access-control-allow-methods", Headers::Text::lasting(cors_methods));
    res.headers.add("access-control-allow-headers", "*");
    res.headers.add("access-control-allow-origin", "*");
    if (is_dav_path(path)) {
        res.headers.add("DAV", "1, 2, sabredav-partialupdate");
        res.headers.add("MS-Author-Via", "DAV");
    }
    return res;
}

// A request naming a foreign host (a rebound DNS name) is refused before anything else, preflights too.
// A target beyond its bound never comes here: the transport answers it 414.
// The preflight is whole as it is; every other answer gets the CORS fields on its way out.
Answer cors_stage(const AppState& state, Request& req, bool& preflighted)
{
    if (!is_host_allowed(state, req)) return host_not_allowed();
    preflighted = req.method == "OPTIONS";
    if (preflighted) return preflight(req.path());
    return route(state, req);
}

void add_cors_fields(Response& res)
{
    res.headers.set("access-control-allow-origin", "*");
    res.headers.add("vary", Headers::Text::lasting(cors_vary));
}

// The one coroutine of the chain: the stages decide in plain calls, and only a handler's work is waited for.
asio::awaitable<Response> serve(const AppState& state, Request& req)
{
    bool preflighted = false;
    Answer answer = cors_stage(state, req, preflighted);
    Response res;
    if (auto* work = std::get_if<asio::awaitable<Response>>(&answer)) res = co_await std::move(*work);
    else res = std::move(std::get<Response>(answer));
    if (!preflighted) add_cors_fields(res);
    frame_headers(res);
    if (serves_user_content(req, state.file_api != nullptr)) sandbox_user_content(res);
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
    return [state](Request& req) { return serve(*state, req); };
}

}  // namespace kovo
