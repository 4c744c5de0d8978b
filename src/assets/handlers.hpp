#pragma once
// The page routes and the fallback that serves embedded web files by name. The router runs the
// allow-list check before each of them.

#include "common/message.hpp"

namespace kovo {

Response index_handler(const Request& req);   // "index.html"
Response edit_handler(const Request& req);    // "index2.html"
Response static_handler(const Request& req);  // any asset by its path

}  // namespace kovo
