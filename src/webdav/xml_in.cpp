// Request XML: parsed without network, DTDs or entities.

#include "webdav/xml_in.hpp"

namespace kovo::webdav {

XmlDoc parse_xml(std::string_view)
{
    return nullptr;
}

bool is_element(const xmlNode*, std::string_view, std::string_view)
{
    return false;
}

std::string_view local_name(const xmlNode*)
{
    return {};
}

std::string_view namespace_uri(const xmlNode*)
{
    return {};
}

}  // namespace kovo::webdav
