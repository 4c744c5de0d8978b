// "Destination" to resource path: Boost.URL splits absolute URLs; paths.cpp normalises.

#include "webdav/destination.hpp"

#include "webdav/paths.hpp"

#include <boost/url.hpp>

namespace kovo::webdav {

Result<std::string> destination_path(const Headers& headers)
{
    auto value = headers.find("destination");
    if (!value) return HttpError{400, true};
    if (value->starts_with("/")) return to_resource_path(*value);
    auto url = boost::urls::parse_absolute_uri(*value);
    if (!url) return HttpError{400, true};
    return to_resource_path(url->encoded_path());
}

}  // namespace kovo::webdav
