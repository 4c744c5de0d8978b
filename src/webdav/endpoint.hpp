#pragma once
// The WebDAV request handler behind /dav: method table, path normalisation, body rules, dispatch,
// and the WebDAV error answer. Access checks happen before it (server/dav_route).

#include "common/message.hpp"
#include "webdav/storage_names.hpp"

#include <string>

namespace kovo::webdav {

class Endpoint {
public:
    // `keeping`: where the files a request replaces or removes are kept first (none by default).
    explicit Endpoint(std::string content_dir, storage::Keeping keeping = {});

    // The request target still starts with "/dav". Never throws: failures become error answers
    // (status, "Content-Length: 0", "connection: close" when closing, empty body).
    Answer handle(Request& req) const;

private:
    Storage store_;
};

// True for a first "user-agent" of visible ASCII, spaces and tabs that contains "Microsoft".
bool is_microsoft_client(const Headers& headers);

// The WebDAV error answer for `error`, with the cache headers a Microsoft client gets on 404.
Response error_answer(const HttpError& error, bool microsoft);

}  // namespace kovo::webdav
