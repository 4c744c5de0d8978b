#pragma once
// What every WebDAV method receives once the shared pre-checks passed, and what it returns: a response
// or an error answer.

#include "common/message.hpp"
#include "files/listing_texts.hpp"
#include "storage/storage.hpp"

#include <string>
#include <string_view>

namespace kovo::webdav {

struct DavRequest {
    Request& req;          // method, target, headers; the body reader for PUT and PATCH
    std::string path;      // resource path: normalised, percent-decoded, starts with "/"
    std::string body;      // the whole body, read before dispatch (empty for PUT and PATCH)
    bool microsoft;        // the client's user-agent names Microsoft
    const storage::Storage& store;
    files::ListingTexts& texts;  // what PROPFIND made of kept listings
};

using DavResult = Result<Response>;  // an HttpError becomes the WebDAV error answer

}  // namespace kovo::webdav
