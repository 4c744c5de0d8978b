// LOCK and UNLOCK.

#include "webdav/dav_request.hpp"

namespace kovo::webdav {

asio::awaitable<DavResult> lock(DavRequest&) { co_return HttpError{501, true}; }
asio::awaitable<DavResult> unlock(DavRequest&) { co_return HttpError{501, true}; }

}  // namespace kovo::webdav
