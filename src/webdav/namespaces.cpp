/*
 * Gives each known namespace URI a bit by its table row, and turns a mask of those bits back into
 * xmlns declarations.
 */
#include "webdav/namespaces.hpp"

#include "webdav/xml_out.hpp"

namespace kovo::webdav {

unsigned namespace_bit(std::string_view uri)
{
    for (std::size_t i = 0; i < std::size(namespaces); ++i)
        if (namespaces[i].uri == uri) return 1u << i;
    return 0;
}

void append_multistatus_open(std::string& out, unsigned declared)
{
    // D is row 0, so a mask of 0 becomes 1 and the tag's own prefix is still bound.
    declared |= namespace_bit(dav_ns);
    out.append("<D:multistatus");
    for (std::size_t i = 0; i < std::size(namespaces); ++i) {
        if (!(declared & (1u << i))) continue;
        out.append(" xmlns:").append(namespaces[i].prefix).append("=\"");
        append_attribute(out, namespaces[i].uri);
        out.push_back('"');
    }
    out.push_back('>');
}

}  // namespace kovo::webdav
