// GET, HEAD, PUT and PATCH: file contents in and out, whole or in byte ranges.

#include "webdav/dav_request.hpp"

namespace kovo::webdav {

asio::awaitable<DavResult> get_or_head(DavRequest&)
{
    co_return HttpError{501, true};
}

asio::awaitable<DavResult> put_or_patch(DavRequest&)
{
    co_return HttpError{501, true};
}

}  // namespace kovo::webdav
