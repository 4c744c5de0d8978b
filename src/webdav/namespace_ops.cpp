// MKCOL, DELETE, COPY and MOVE.

#include "webdav/dav_request.hpp"

namespace kovo::webdav {

asio::awaitable<DavResult> make_collection(DavRequest&) { co_return HttpError{501, true}; }
asio::awaitable<DavResult> delete_resource(DavRequest&) { co_return HttpError{501, true}; }
asio::awaitable<DavResult> copy_or_move(DavRequest&, bool) { co_return HttpError{501, true}; }

}  // namespace kovo::webdav
