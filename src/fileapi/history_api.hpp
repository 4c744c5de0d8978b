#pragma once
// The editor's view of the version store (--file-api, with history on): a file's earlier versions, the
// bytes of one, restoring one, and the files deleted, each with the `path` (and `id`) query. Access
// checks happen before (server/router). A restore is a whole-file write like a save, so what it
// replaces becomes a version too.

#include "common/message.hpp"
#include "storage/storage.hpp"
#include "storage/version_store.hpp"

#include <memory>
#include <string>

namespace kovo::fileapi {

class HistoryApi {
public:
    HistoryApi(std::shared_ptr<const storage::Storage> store, std::shared_ptr<storage::VersionStore> versions);

    // GET|HEAD /api/history?path=F: [{"id","time","size","cause"}], newest first.
    asio::awaitable<Response> list(const Request& req) const;
    // GET|HEAD /api/history/file?path=F&id=ID: the bytes of that version, as /api/file loads a file.
    asio::awaitable<Response> load(const Request& req) const;
    // POST /api/history/restore?path=F&id=ID: the version becomes the file again; answered as a save.
    asio::awaitable<Response> restore(Request& req) const;
    // GET|HEAD /api/trash: [{"id","path","time","size"}] of deleted files not back at their path, newest first.
    asio::awaitable<Response> trash(const Request& req) const;
    // POST /api/trash/restore?id=ID[&as=NEWPATH]: the deleted file back at its path (or NEWPATH), which
    // must be free; missing folders on the way are made.
    asio::awaitable<Response> restore_removed(Request& req) const;

private:
    std::shared_ptr<const storage::Storage> store_;  // the content directory
    std::shared_ptr<storage::VersionStore> versions_;
    storage::Storage kept_;  // the store's own folder, where versions are read
};

}  // namespace kovo::fileapi
