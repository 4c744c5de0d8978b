// The live-property table and the value each property has for a resource's metadata.

#include "webdav/properties.hpp"

#include "common/http_date.hpp"
#include "common/media_types.hpp"
#include "webdav/paths.hpp"
#include "webdav/xml_out.hpp"

#include <algorithm>
#include <charconv>

namespace kovo::webdav {

namespace {

// Appended as finished markup without escaping, so it relies on the enclosing multistatus element
// declaring the D prefix.
constexpr std::string_view supported_lock_entries =
    "<D:lockentry><D:lockscope><D:exclusive></D:exclusive></D:lockscope>"
    "<D:locktype><D:write></D:write></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared></D:shared></D:lockscope>"
    "<D:locktype><D:write></D:write></D:locktype></D:lockentry>";

bool is_directory(const Resource& resource) { return resource.meta.kind == storage::Kind::directory; }

bool earlier(const storage::Time& a, const storage::Time& b)
{
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

// Birth time where the filesystem has one, else the earlier of status change and modification.
std::optional<storage::Time> creation_time(const storage::Metadata& meta)
{
    if (meta.btime) return meta.btime;
    if (!meta.ctime) return std::nullopt;
    if (meta.mtime && earlier(*meta.mtime, *meta.ctime)) return meta.mtime;
    return meta.ctime;
}

bool append_http_date(std::string& out, const std::optional<storage::Time>& time, ValueCache& cache)
{
    if (time) out.append(cache.http_date(time->sec));
    return time.has_value();
}

bool is_hidden(std::string_view path)
{
    // A directory path such as "/a/.git/" must lose its final "/" first, or the name after the
    // last slash would be empty. The root stays "/" and gives an empty name, which is not hidden.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return !name.empty() && name.front() == '.';
}

// ---- Values, one writer per property (or per kind of value) ----

bool creation_date(std::string& out, const Resource& resource, ValueCache&)
{
    auto created = creation_time(resource.meta);
    if (created) out.append(kovo::rfc3339(created->sec, created->nsec));
    return created.has_value();
}

bool content_length(std::string& out, const Resource& resource, ValueCache&)
{
    if (is_directory(resource)) return false;
    // A 64-bit integer needs at most 20 characters, so the conversion cannot run out of room and
    // its error code is not examined.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, resource.meta.size).ptr;
    out.append(digits, end);
    return true;
}

bool content_type(std::string& out, const Resource& resource, ValueCache& cache)
{
    // Directories bypass the cache, so a folder listed between two ".txt" files does not displace
    // their remembered type.
    append_text(out, is_directory(resource) ? "httpd/unix-directory" : cache.media_type(resource.path));
    return true;
}

bool etag(std::string& out, const Resource& resource, ValueCache&)
{
    auto tag = storage::entity_tag(resource.meta);
    if (tag) out.append(*tag);
    return tag.has_value();
}

bool modified_date(std::string& out, const Resource& resource, ValueCache& cache)
{
    return append_http_date(out, resource.meta.mtime, cache);
}

bool access_date(std::string& out, const Resource& resource, ValueCache& cache)
{
    return append_http_date(out, resource.meta.atime, cache);
}

bool win32_creation_date(std::string& out, const Resource& resource, ValueCache& cache)
{
    // The same instant as creationdate, but written as an HTTP date instead of RFC 3339.
    return append_http_date(out, creation_time(resource.meta), cache);
}

// Returning true without text yields an empty element; false would drop the property from the
// answer.
bool no_locks(std::string&, const Resource&, ValueCache&) { return true; }  // the lock manager keeps none

bool resource_type(std::string& out, const Resource& resource, ValueCache&)
{
    // A non-collection still has the property, with an empty value.
    if (is_directory(resource)) out.append("<D:collection></D:collection>");
    return true;
}

bool supported_locks(std::string& out, const Resource&, ValueCache&)
{
    out.append(supported_lock_entries);
    return true;
}

bool executable(std::string& out, const Resource& resource, ValueCache&)
{
    if (resource.meta.kind != storage::Kind::file) return false;
    out.push_back(resource.meta.owner_exec ? 'T' : 'F');
    return true;
}

bool file_attributes(std::string& out, const Resource& resource, ValueCache&)
{
    // The second digit from the right tells directories (1) from everything else (2), and a hidden
    // name turns the last digit from 0 to 2.
    bool hidden = is_hidden(resource.path);
    if (is_directory(resource)) out.append(hidden ? "00000012" : "00000010");
    else out.append(hidden ? "00000022" : "00000020");
    return true;
}

using enum Allprop;
using enum SetRule;

// Rows in the order allprop and propname answers list them. Windows sets the Win32 times after every
// upload; acknowledging them without storing keeps it from failing the copy.
constexpr LiveProperty rows[] = {
    // namespace, local name, value, allprop, propname, PROPPATCH set
    {dav_ns, "creationdate", creation_date, all_clients, true, refuse},
    {dav_ns, "displayname", nullptr, all_clients, true, refuse_text},
    {dav_ns, "getcontentlanguage", nullptr, all_clients, true, refuse_language},
    {dav_ns, "getcontentlength", content_length, all_clients, true, refuse},
    {dav_ns, "getcontenttype", content_type, all_clients, true, refuse},
    {dav_ns, "getetag", etag, all_clients, true, refuse},
    {dav_ns, "getlastmodified", modified_date, all_clients, true, refuse_text},
    {dav_ns, "lockdiscovery", no_locks, all_clients, true, refuse},
    {dav_ns, "resourcetype", resource_type, all_clients, true, refuse},
    {dav_ns, "supportedlock", supported_locks, all_clients, true, refuse},
    {dav_ns, "quota-available-bytes", nullptr, none, true, refuse},
    {dav_ns, "quota-used-bytes", nullptr, none, true, refuse},
    {apache_ns, "executable", executable, none, true, refuse_text},
    {microsoft_ns, "Win32CreationTime", win32_creation_date, microsoft_clients, false, acknowledge},
    {microsoft_ns, "Win32FileAttributes", file_attributes, microsoft_clients, false, acknowledge},
    {microsoft_ns, "Win32LastAccessTime", access_date, microsoft_clients, true, acknowledge},
    {microsoft_ns, "Win32LastModifiedTime", modified_date, microsoft_clients, false, acknowledge},
};

// ResponseWriter joins prefix and local name with ":", so a row without a prefix would produce a
// tag like "<:name>". This stops the build instead.
static_assert(std::ranges::all_of(rows, [](const LiveProperty& row) { return !prefix_of(row.ns).empty(); }),
              "every live property's namespace needs a prefix to be written under");

}  // namespace

// The table is static, so pointers to its rows stay valid and identify a property. PROPFIND
// compares them for duplicates and puts each row's index, as one char, into its cache key.
std::span<const LiveProperty> live_properties() { return rows; }

const LiveProperty* find_property(std::string_view ns, std::string_view local)
{
    // Both comparisons are exact, including case. The local name goes first because many rows
    // share a namespace.
    for (const auto& row : rows)
        if (row.local == local && row.ns == ns) return &row;
    return nullptr;
}

bool is_live_namespace(std::string_view ns)
{
    // This can be true where find_property returns null: an unknown name in "DAV:" belongs here,
    // and PROPPATCH answers it with 403 instead of treating it as a dead property.
    return std::ranges::any_of(rows, [&](const LiveProperty& row) { return row.ns == ns; });
}

bool complete_collection_path(std::string& path, const storage::Metadata& meta)
{
    if (meta.kind != storage::Kind::directory || path.ends_with('/')) return false;
    path.push_back('/');
    return true;
}

ResponseWriter::ResponseWriter(const PropertySelection& selection) : names_only_(selection.names_only)
{
    // The tags are the same for every resource, so they are built once per answer. Only row
    // pointers and the names_only flag are kept, and the selection itself need not outlive the
    // constructor.
    for (const LiveProperty* property : selection.properties) {
        std::string name = std::string(prefix_of(property->ns)) + ":" + std::string(property->local);
        tags_.push_back({property, "<" + name + ">", "</" + name + ">"});
    }
}

void ResponseWriter::append(std::string& out, const Resource& resource)
{
    out.append("<D:response><D:href>");
    append_resource_url(out, resource.path);  // percent-encoded: nothing left to escape
    out.append("</D:href>");
    // Remembered so that the opening propstat can be cut off again when no property turns out to
    // be present, leaving a response with the href alone.
    std::size_t propstat_at = out.size();
    out.append("<D:propstat><D:prop>");
    bool any = false;
    // The |= evaluates its right side each time. A short-circuiting || would stop writing after
    // the first property found.
    for (const Tags& tags : tags_) any |= append_property(out, tags, resource);
    if (any)
        out.append("</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>");
    else
        out.resize(propstat_at);
    out.append("</D:response>");
}

// The element with its value, or with no content for propname; nothing when the resource lacks it.
bool ResponseWriter::append_property(std::string& out, const Tags& tags, const Resource& resource)
{
    if (!tags.property->value) return false;
    std::size_t start = out.size();
    out.append(tags.open);
    std::size_t value_at = out.size();
    // The opening tag is already written when the writer reports the property missing, so the
    // output goes back to its length before the tag.
    if (!tags.property->value(out, resource, cache_)) {
        out.resize(start);
        return false;
    }
    // The value is produced even for propname, because only the writer knows whether the resource
    // has the property. A file thus lists getcontentlength and a directory does not.
    if (names_only_) out.resize(value_at);
    out.append(tags.close);
    return true;
}

std::string_view ValueCache::http_date(std::int64_t sec)
{
    if (date_text_.empty() || sec != date_sec_) {
        date_text_ = kovo::http_date(sec);
        date_sec_ = sec;
    }
    return date_text_;
}

// The lookup depends on the extension alone, and the members of a directory tend to share one.
std::string_view ValueCache::media_type(std::string_view path)
{
    // Without any "/" rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    // Names like "README" or ".profile" have no extension to key on. They are looked up directly
    // and leave the cached entry alone.
    if (dot == std::string_view::npos || dot == 0) return media_type_for(name);
    std::string_view extension = name.substr(dot + 1);
    // The flag separates an unfilled cache from a cached empty extension, as in "name.". Case
    // counts, so "JPG" after "jpg" is looked up again.
    if (!type_known_ || extension != type_extension_) {
        // The extension is copied because the caller may reuse the path's buffer for the next
        // entry. The type is kept only as a view, so the text behind media_type_for must outlive
        // this cache.
        type_extension_.assign(extension);
        type_ = media_type_for(name);
        type_known_ = true;
    }
    return type_;
}

}  // namespace kovo::webdav
