#pragma once
// POST /rpc: the JSON-RPC proxy that does not exist yet answers every call with one fixed error.

#include "common/message.hpp"

namespace kovo {

asio::awaitable<Response> rpc_handler(Request& req);

}  // namespace kovo
