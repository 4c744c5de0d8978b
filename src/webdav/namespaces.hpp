#pragma once
// The XML namespaces WebDAV answers name, and the prefix each is declared under.

#include <string>
#include <string_view>

namespace kovo::webdav {

inline constexpr std::string_view dav_ns = "DAV:";
inline constexpr std::string_view apache_ns = "http://apache.org/dav/props/";
inline constexpr std::string_view microsoft_ns = "urn:schemas-microsoft-com:";

struct XmlNamespace {
    std::string_view uri;
    std::string_view prefix;
};

// In the order a multistatus element declares them: D always, each other one when a property asked for
// is in it.
inline constexpr XmlNamespace namespaces[] = {
    {dav_ns, "D"},
    {apache_ns, "A"},
    {microsoft_ns, "Z"},
    {"http://nextcloud.org/ns", "nc"},
    {"http://owncloud.org/ns", "oc"},
};

// The prefix `uri` is declared under; empty when it has none here.
constexpr std::string_view prefix_of(std::string_view uri)
{
    for (const auto& ns : namespaces)
        if (ns.uri == uri) return ns.prefix;
    return {};
}

// A set of namespaces to declare, one bit per row above; `uri` adds nothing when it has no prefix here.
unsigned namespace_bit(std::string_view uri);

// The opening multistatus element, declaring D and every namespace in `declared`.
void append_multistatus_open(std::string& out, unsigned declared);
inline constexpr std::string_view multistatus_close = "</D:multistatus>";

}  // namespace kovo::webdav
