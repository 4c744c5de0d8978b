// PROPFIND: depth rules, request bodies, and the streamed multistatus walk.

#include "webdav/dav_request.hpp"

namespace kovo::webdav {

asio::awaitable<DavResult> propfind(DavRequest&)
{
    co_return HttpError{501, true};
}

}  // namespace kovo::webdav
