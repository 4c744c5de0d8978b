// The live-property table and the value each property has for a resource's metadata.

#include "webdav/properties.hpp"

#include "common/media_types.hpp"
#include "webdav/http_date.hpp"
#include "webdav/paths.hpp"
#include "webdav/xml_out.hpp"

#include <array>
#include <charconv>

namespace kovo::webdav {

namespace {

struct PropertyRow {
    Property property;
    std::string_view ns;
    std::string_view local;
    std::string_view open, close;  // the tags, with the prefix the multistatus element declares
};

// In the order of the enum, so a property indexes its own row.
constexpr std::array<PropertyRow, 17> rows = {{
    {Property::creationdate, dav_ns, "creationdate", "<D:creationdate>", "</D:creationdate>"},
    {Property::displayname, dav_ns, "displayname", "<D:displayname>", "</D:displayname>"},
    {Property::getcontentlanguage, dav_ns, "getcontentlanguage", "<D:getcontentlanguage>", "</D:getcontentlanguage>"},
    {Property::getcontentlength, dav_ns, "getcontentlength", "<D:getcontentlength>", "</D:getcontentlength>"},
    {Property::getcontenttype, dav_ns, "getcontenttype", "<D:getcontenttype>", "</D:getcontenttype>"},
    {Property::getetag, dav_ns, "getetag", "<D:getetag>", "</D:getetag>"},
    {Property::getlastmodified, dav_ns, "getlastmodified", "<D:getlastmodified>", "</D:getlastmodified>"},
    {Property::lockdiscovery, dav_ns, "lockdiscovery", "<D:lockdiscovery>", "</D:lockdiscovery>"},
    {Property::resourcetype, dav_ns, "resourcetype", "<D:resourcetype>", "</D:resourcetype>"},
    {Property::supportedlock, dav_ns, "supportedlock", "<D:supportedlock>", "</D:supportedlock>"},
    {Property::quota_available_bytes, dav_ns, "quota-available-bytes",
     "<D:quota-available-bytes>", "</D:quota-available-bytes>"},
    {Property::quota_used_bytes, dav_ns, "quota-used-bytes", "<D:quota-used-bytes>", "</D:quota-used-bytes>"},
    {Property::executable, apache_ns, "executable", "<A:executable>", "</A:executable>"},
    {Property::win32_creation_time, microsoft_ns, "Win32CreationTime",
     "<Z:Win32CreationTime>", "</Z:Win32CreationTime>"},
    {Property::win32_file_attributes, microsoft_ns, "Win32FileAttributes",
     "<Z:Win32FileAttributes>", "</Z:Win32FileAttributes>"},
    {Property::win32_last_access_time, microsoft_ns, "Win32LastAccessTime",
     "<Z:Win32LastAccessTime>", "</Z:Win32LastAccessTime>"},
    {Property::win32_last_modified_time, microsoft_ns, "Win32LastModifiedTime",
     "<Z:Win32LastModifiedTime>", "</Z:Win32LastModifiedTime>"},
}};

const PropertyRow& row_of(Property property)
{
    return rows[static_cast<std::size_t>(property)];
}

// The non-Microsoft allprop list is the first ten entries.
constexpr Property microsoft_allprop[] = {
    Property::creationdate,        Property::displayname,           Property::getcontentlanguage,
    Property::getcontentlength,    Property::getcontenttype,        Property::getetag,
    Property::getlastmodified,     Property::lockdiscovery,         Property::resourcetype,
    Property::supportedlock,       Property::win32_creation_time,   Property::win32_file_attributes,
    Property::win32_last_access_time, Property::win32_last_modified_time,
};

constexpr Property propname_list[] = {
    Property::creationdate,          Property::displayname,      Property::getcontentlanguage,
    Property::getcontentlength,      Property::getcontenttype,   Property::getetag,
    Property::getlastmodified,       Property::lockdiscovery,    Property::resourcetype,
    Property::supportedlock,         Property::quota_available_bytes, Property::quota_used_bytes,
    Property::executable,            Property::win32_last_access_time,
};

struct PrefixRow {
    unsigned bit;
    std::string_view declaration;
};

constexpr PrefixRow prefixes[] = {
    {apache_bit, " xmlns:A=\"http://apache.org/dav/props/\""},
    {microsoft_bit, " xmlns:Z=\"urn:schemas-microsoft-com:\""},
    {nextcloud_bit, " xmlns:nc=\"http://nextcloud.org/ns\""},
    {owncloud_bit, " xmlns:oc=\"http://owncloud.org/ns\""},
};

constexpr std::string_view supported_locks =
    "<D:lockentry><D:lockscope><D:exclusive></D:exclusive></D:lockscope>"
    "<D:locktype><D:write></D:write></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared></D:shared></D:lockscope>"
    "<D:locktype><D:write></D:write></D:locktype></D:lockentry>";

bool earlier(const Time& a, const Time& b)
{
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

// Birth time where the filesystem has one, else the earlier of status change and modification.
std::optional<Time> creation_time(const Metadata& meta)
{
    if (meta.btime) return meta.btime;
    if (!meta.ctime) return std::nullopt;
    if (meta.mtime && earlier(*meta.mtime, *meta.ctime)) return meta.mtime;
    return meta.ctime;
}

bool is_hidden(std::string_view path)
{
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return !name.empty() && name.front() == '.';
}

std::string_view file_attributes(const Resource& resource)
{
    bool directory = resource.meta.kind == Kind::directory;
    if (is_hidden(resource.path)) return directory ? "00000012" : "00000022";
    return directory ? "00000010" : "00000020";
}

void append_number(std::string& out, std::uint64_t value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

std::optional<Property> find_property(std::string_view ns, std::string_view local)
{
    for (const auto& row : rows)
        if (row.local == local && row.ns == ns) return row.property;
    return std::nullopt;
}

PropertyName name_of(Property property)
{
    return {row_of(property).ns, row_of(property).local};
}

std::span<const Property> allprop_properties(bool microsoft)
{
    return std::span<const Property>(microsoft_allprop).first(microsoft ? std::size(microsoft_allprop) : 10);
}

std::span<const Property> propname_properties()
{
    return propname_list;
}

unsigned namespace_bit(std::string_view ns)
{
    if (ns == apache_ns) return apache_bit;
    if (ns == microsoft_ns) return microsoft_bit;
    if (ns == nextcloud_ns) return nextcloud_bit;
    if (ns == owncloud_ns) return owncloud_bit;
    return 0;
}

void append_multistatus_open(std::string& out, unsigned namespaces)
{
    out.append(xml_declaration);
    out.append("<D:multistatus xmlns:D=\"DAV:\"");
    for (const auto& prefix : prefixes)
        if (namespaces & prefix.bit) out.append(prefix.declaration);
    out.push_back('>');
}

bool complete_collection_path(std::string& path, const Metadata& meta)
{
    if (meta.kind != Kind::directory || path.ends_with('/')) return false;
    path.push_back('/');
    return true;
}

void ResponseWriter::append(std::string& out, const Resource& resource)
{
    out.append("<D:response><D:href>");
    append_resource_url(out, resource.path);  // percent-encoded: nothing left to escape
    out.append("</D:href>");
    std::size_t propstat_at = out.size();
    out.append("<D:propstat><D:prop>");
    bool any = false;
    for (Property property : selection_.properties) any |= append_property(out, property, resource);
    if (any)
        out.append("</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>");
    else
        out.resize(propstat_at);
    out.append("</D:response>");
}

// The element with its value, or with no content for propname; nothing when the resource lacks it.
bool ResponseWriter::append_property(std::string& out, Property property, const Resource& resource)
{
    const PropertyRow& row = row_of(property);
    std::size_t start = out.size();
    out.append(row.open);
    std::size_t value_at = out.size();
    if (!append_value(out, property, resource)) {
        out.resize(start);
        return false;
    }
    if (selection_.names_only) out.resize(value_at);
    out.append(row.close);
    return true;
}

bool ResponseWriter::append_value(std::string& out, Property property, const Resource& resource)
{
    const Metadata& meta = resource.meta;
    bool directory = meta.kind == Kind::directory;
    switch (property) {
    case Property::creationdate: {
        auto created = creation_time(meta);
        if (created) out.append(rfc3339(created->sec, created->nsec));
        return created.has_value();
    }
    case Property::getcontentlength:
        if (!directory) append_number(out, meta.size);
        return !directory;
    case Property::getcontenttype:
        append_text(out, directory ? "httpd/unix-directory" : media_type(resource.path));
        return true;
    case Property::getetag: {
        auto tag = entity_tag(meta);
        if (tag) out.append(*tag);
        return tag.has_value();
    }
    case Property::lockdiscovery: return true;
    case Property::resourcetype:
        if (directory) out.append("<D:collection></D:collection>");
        return true;
    case Property::supportedlock: out.append(supported_locks); return true;
    case Property::executable:
        if (meta.kind == Kind::file) out.push_back(meta.owner_exec ? 'T' : 'F');
        return meta.kind == Kind::file;
    case Property::win32_file_attributes: out.append(file_attributes(resource)); return true;
    default: return append_date(out, property, meta);
    }
}

// The properties that hold an HTTP date, and those never present (which have none).
bool ResponseWriter::append_date(std::string& out, Property property, const Metadata& meta)
{
    std::optional<Time> time;
    switch (property) {
    case Property::getlastmodified:
    case Property::win32_last_modified_time: time = meta.mtime; break;
    case Property::win32_last_access_time: time = meta.atime; break;
    case Property::win32_creation_time: time = creation_time(meta); break;
    default: return false;
    }
    if (time) append_http_date(out, time->sec);
    return time.has_value();
}

// The lookup depends on the extension alone, and the members of a directory tend to share one.
std::string_view ResponseWriter::media_type(std::string_view path)
{
    std::string_view name = path.substr(path.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return media_type_for(name);
    std::string_view extension = name.substr(dot + 1);
    if (!type_known_ || extension != type_extension_) {
        type_extension_.assign(extension);
        type_ = media_type_for(name);
        type_known_ = true;
    }
    return type_;
}

void ResponseWriter::append_http_date(std::string& out, std::int64_t sec)
{
    if (date_text_.empty() || sec != date_sec_) {
        date_text_ = http_date(sec);
        date_sec_ = sec;
    }
    out.append(date_text_);
}

}  // namespace kovo::webdav
