#pragma once
// Finding things in the content directory, for the editor pages (with --file-api; access checks happen
// before, in server/router): GET /api/find ranks every path by a fuzzy match of `q` (quick open), GET
// /api/search streams the lines holding `q` as ndjson (results.hpp), /api/search-status tells how the
// index stands. Both see what the listing shows: no symbolic links, no temporary names, no names the
// page could not send back, every depth. A text search reads the files it searches anew, so it never
// answers from before a change that finished before it began; it skips the files skips.hpp names.
// The index (index.hpp) narrows the files read; without it every file is.

#include "common/message.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace kovo::search {

class SearchIndex;

class SearchApi {
public:
    // `index_limit`: the memory the index may take, in bytes; 0 for none.
    SearchApi(std::string content_dir, std::size_t index_limit);
    ~SearchApi();

    // GET /api/find?q=TEXT[&limit=N]: a JSON array of paths, best first; a folder's ends with "/".
    asio::awaitable<Response> find(const Request& req) const;
    // GET /api/search?q=TEXT[&path=DIR][&case=1][&word=1][&regex=1][&limit=N]: at most N lines.
    asio::awaitable<Response> search(const Request& req) const;
    // GET /api/search-status: {"state":"building"|"ready"|"off","files","bytes","text","reason"}.
    Response status() const;

private:
    std::string root_;
    std::shared_ptr<SearchIndex> index_;
};

}  // namespace kovo::search
