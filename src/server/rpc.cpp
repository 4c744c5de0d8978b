#include "server/rpc.hpp"

#include "common/utf8.hpp"

namespace kovo {

namespace {

constexpr std::size_t body_limit = 2 * 1024 * 1024;
constexpr std::string_view answer =
    R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";

}  // namespace

// The answer never needs the text, so the body is checked as it streams and never held whole.
asio::awaitable<Response> rpc_handler(Request& req)
{
    Utf8Check utf8;
    for (std::size_t received = 0;;) {
        auto piece = co_await req.body->read();
        if (!piece) co_return Response::text(400, "Failed to buffer the request body: " + piece.error().message());
        if (piece->empty()) break;
        received += piece->size();
        if (received > body_limit)
            co_return Response::text(413, "Failed to buffer the request body: " + body_too_large().message());
        utf8.add(*piece);
    }
    if (auto bad = utf8.finish())
        co_return Response::text(400, "Request body didn't contain valid UTF-8: " + describe(*bad));
    co_return Response::text(200, answer);
}

}  // namespace kovo
