#pragma once
// The WebDAV request handler behind /dav: method table, path normalisation, body rules, dispatch,
// and the WebDAV error answer. Access checks happen before it (dav_route in server/router.cpp).

#include "common/message.hpp"
#include "files/listing_texts.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace kovo::webdav {

class Endpoint {
public:
    explicit Endpoint(std::shared_ptr<const storage::Storage> store);

    // The request target still starts with "/dav". Never throws: failures become error answers
    // (status, "Content-Length: 0", "connection: close" when closing, empty body).
    Answer handle(Request& req) const;

private:
    std::shared_ptr<const storage::Storage> store_;
    std::shared_ptr<files::ListingTexts> texts_;
};

// True for a first "user-agent" of visible ASCII, spaces and tabs that contains "Microsoft".
bool is_microsoft_client(const Headers& headers);

// The WebDAV error answer for `error`, with the cache headers a Microsoft client gets on 404.
Response error_answer(const HttpError& error, bool microsoft);

}  // namespace kovo::webdav
