#pragma once
// The live properties: their names and namespaces, the fixed allprop and propname lists, and the
// writers that describe one resource as a D:response of a multistatus body.

#include "webdav/storage_names.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovo::webdav {

inline constexpr std::string_view dav_ns = "DAV:";
inline constexpr std::string_view apache_ns = "http://apache.org/dav/props/";
inline constexpr std::string_view microsoft_ns = "urn:schemas-microsoft-com:";
inline constexpr std::string_view nextcloud_ns = "http://nextcloud.org/ns";
inline constexpr std::string_view owncloud_ns = "http://owncloud.org/ns";

// Every property this server names. Some are never present (displayname, getcontentlanguage and the
// quotas need storage the content directory lacks) but still belong to the fixed lists.
enum class Property : std::uint8_t {
    creationdate,
    displayname,
    getcontentlanguage,
    getcontentlength,
    getcontenttype,
    getetag,
    getlastmodified,
    lockdiscovery,
    resourcetype,
    supportedlock,
    quota_available_bytes,
    quota_used_bytes,
    executable,
    win32_creation_time,
    win32_file_attributes,
    win32_last_access_time,
    win32_last_modified_time,
};

struct PropertyName {
    std::string_view ns;
    std::string_view local;
};

std::optional<Property> find_property(std::string_view ns, std::string_view local);
PropertyName name_of(Property property);

std::span<const Property> allprop_properties(bool microsoft);
std::span<const Property> propname_properties();

// The prefixes a multistatus element declares besides D, as a set of bits.
enum NamespaceBit : unsigned { apache_bit = 1, microsoft_bit = 2, nextcloud_bit = 4, owncloud_bit = 8 };
unsigned namespace_bit(std::string_view ns);  // 0 for DAV: and every other namespace

// The declaration and the opening multistatus element with D and the prefixes in `namespaces`.
void append_multistatus_open(std::string& out, unsigned namespaces);
inline constexpr std::string_view multistatus_close = "</D:multistatus>";

// What to report about each resource: properties in list order, with values or names only.
struct PropertySelection {
    std::vector<Property> properties;
    bool names_only = false;
};

// A directory asked for without its final "/" is answered under the corrected path, which the answer
// names in "content-location". True when `path` was corrected.
bool complete_collection_path(std::string& path, const Metadata& meta);

// One resource as the walk sees it: `path` is its resource path (a "/" at the end for a directory).
struct Resource {
    std::string_view path;
    const Metadata& meta;
};

// Writes D:response elements; keeps the last date and media type, which neighbouring entries often share.
class ResponseWriter {
public:
    explicit ResponseWriter(const PropertySelection& selection) : selection_(selection) {}

    // One D:response: the href, then a 200 propstat with the present properties, if any.
    void append(std::string& out, const Resource& resource);

private:
    bool append_property(std::string& out, Property property, const Resource& resource);
    bool append_value(std::string& out, Property property, const Resource& resource);
    bool append_date(std::string& out, Property property, const Metadata& meta);
    void append_http_date(std::string& out, std::int64_t sec);
    std::string_view media_type(std::string_view path);

    const PropertySelection& selection_;
    std::int64_t date_sec_ = 0;
    std::string date_text_;
    bool type_known_ = false;
    std::string type_extension_;
    std::string_view type_;
};

}  // namespace kovo::webdav
