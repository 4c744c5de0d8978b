#pragma once
// Files from the content directory are the user's data, not this server's code: an HTML file opened at
// /dav/... or /api/file must not run scripts as the server's origin, with the browser's stored credentials.

#include "common/message.hpp"

namespace kovo {

// GET and HEAD on the WebDAV endpoint and on the file load of the editor's API (/api/file), when that
// API is served: without it the path is the fallback's, answered as any other unknown path.
bool serves_user_content(const Request& req, bool file_api);

// Adds "content-security-policy" "sandbox" as a second field beside the framing one (a browser applies
// both) and "x-content-type-options" "nosniff". Runs after frame_headers, which replaces that name.
void sandbox_user_content(Response& res);

}  // namespace kovo
