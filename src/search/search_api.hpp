#pragma once
// Finding things in the content directory, for the editor pages (with --file-api; access checks happen
// before, in server/router): GET /api/find ranks every path by a fuzzy match of `q` (quick open), GET
// /api/search streams the lines holding `q` as ndjson (results.hpp). Both see what the listing shows:
// no symbolic links, no temporary names, no names the page could not send back, every depth. A text
// search reads every file anew, so it never answers from before a change that finished before it
// began; it skips files larger than 8 MiB, files with a NUL byte in their first 8 KiB, and files that
// are not UTF-8.

#include "common/message.hpp"

#include <cstddef>
#include <string>

namespace kovo::search {

inline constexpr std::size_t max_file_size = std::size_t(8) << 20;
inline constexpr std::size_t binary_probe = 8 << 10;

class SearchApi {
public:
    explicit SearchApi(std::string content_dir);

    // GET /api/find?q=TEXT[&limit=N]: a JSON array of paths, best first; a folder's ends with "/".
    asio::awaitable<Response> find(const Request& req) const;
    // GET /api/search?q=TEXT[&path=DIR][&case=1][&word=1][&regex=1][&limit=N]: at most N lines.
    asio::awaitable<Response> search(const Request& req) const;

private:
    std::string root_;
};

}  // namespace kovo::search
