#pragma once
// The page routes and the fallback that serves embedded web files by name.

#include "common/message.hpp"
#include "server/app_state.hpp"

namespace kovo {

Response index_handler(const AppState& state, const Request& req);   // "index.html"
Response edit_handler(const AppState& state, const Request& req);    // "index2.html"
Response static_handler(const AppState& state, const Request& req);  // any asset by its path

}  // namespace kovo
