// The page routes and the fallback serving embedded files by the name in the path.
#include "assets/handlers.hpp"

#include "assets/asset_table.hpp"

#include <algorithm>

namespace kovo {
namespace {

Response page(std::string_view name, const Request& req)
{
    if (auto res = serve_asset(name, req.headers)) return std::move(*res);
    return Response::text(404, "Editor not found");
}

}  // namespace

Response index_handler(const Request& req) { return page("index.html", req); }

Response edit_handler(const Request& req) { return page("index2.html", req); }

// The path is taken as received: no percent-decoding and no dot-segment removal, so any ".."
// is refused outright rather than interpreted.
Response static_handler(const Request& req)
{
    std::string_view name = req.path();
    name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
    if (name.empty()) name = "index.html";
    if (name.find("..") != std::string_view::npos) return Response::text(400, "Invalid path");
    if (auto res = serve_asset(name, req.headers)) return std::move(*res);
    return Response::text(404, "Not found");
}

}  // namespace kovo
