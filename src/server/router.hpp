#pragma once
// The request chain, outermost first: frame_headers, the CORS stage, the route table.
// The route table in router.cpp is the index of every endpoint.

#include "common/message.hpp"
#include "server/app_state.hpp"

#include <memory>

namespace kovo {

Handler make_router(std::shared_ptr<const AppState> state);

// The three framing headers, each replacing any field of the same name.
void frame_headers(Response& res);

// "/dav" and every path below "/dav/" (the root "/dav/" included) belong to the WebDAV endpoint.
bool is_dav_path(std::string_view path);

}  // namespace kovo
