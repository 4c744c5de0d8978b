/*
 * Recognises requests whose answers may carry user files, and marks such answers so that a browser
 * sandboxes them and does not guess their type.
 */
#include "server/content_policy.hpp"

#include "server/router.hpp"

namespace kovo {

bool serves_user_content(const Request& req, bool file_api)
{
    return (req.method == "GET" || req.method == "HEAD") &&
           (is_dav_path(req.path()) || (file_api && (req.path() == "/api/file" || req.path() == "/api/zip")));
}

void sandbox_user_content(Response& res)
{
    res.headers.add("content-security-policy", "sandbox");
    res.headers.set("x-content-type-options", "nosniff");
}

}  // namespace kovo
