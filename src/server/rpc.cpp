#include "server/rpc.hpp"

#include "common/utf8.hpp"

namespace kovo {

namespace {

constexpr std::size_t body_limit = 2 * 1024 * 1024;
constexpr std::string_view answer =
    R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";

}  // namespace

asio::awaitable<Response> rpc_handler(Request& req)
{
    auto body = co_await read_all(*req.body, body_limit);
    if (!body) {
        int status = body.error() == body_too_large() ? 413 : 400;
        co_return Response::text(status, "Failed to buffer the request body: " + body.error().message());
    }
    if (auto bad = check_utf8(*body))
        co_return Response::text(400, "Request body didn't contain valid UTF-8: " + describe(*bad));
    co_return Response::text(200, answer);
}

}  // namespace kovo
