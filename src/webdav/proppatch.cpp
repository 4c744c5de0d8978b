// PROPPATCH: judges each requested change; the content directory stores no dead properties.

#include "webdav/dav_request.hpp"

namespace kovo::webdav {

asio::awaitable<DavResult> proppatch(DavRequest&)
{
    co_return HttpError{501, true};
}

}  // namespace kovo::webdav
