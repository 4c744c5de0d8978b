#pragma once
// The editor's own services over the content directory: the listing at /api/files, the file load
// and save at /api/file and the archive download at /api/zip, each with the `path` query. Access checks happen before (server/router).
// Everything reaches the disk through the storage layer, with WebDAV's path rules, entity tags and the
// atomic whole-file write PUT uses; answers are JSON or text, refusals a short plain-text reason.

#include "common/message.hpp"
#include "files/listing_texts.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace kovo::fileapi {

class FileApi {
public:
    explicit FileApi(std::shared_ptr<const storage::Storage> store);

    // GET|HEAD /api/files: the members of a directory as JSON, folders first (listing.cpp).
    asio::awaitable<Response> list(const Request& req) const;
    // GET|HEAD /api/file: a file's bytes unchanged (load.cpp).
    asio::awaitable<Response> load(const Request& req) const;
    // POST /api/file: the body becomes the file, replacing it whole or not at all (save.cpp).
    asio::awaitable<Response> save(Request& req) const;
    // GET|HEAD /api/zip: files and folders as one zip archive, streamed while it is made (zip.cpp).
    asio::awaitable<Response> zip(const Request& req) const;

private:
    std::shared_ptr<const storage::Storage> store_;
    std::shared_ptr<files::ListingTexts> texts_;  // the JSON of kept listings
};

}  // namespace kovo::fileapi
