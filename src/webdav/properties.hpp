#pragma once
// The live properties, one table row each: name, value, allprop and propname membership, PROPPATCH
// rule; and the writer that describes one resource as a D:response of a multistatus body.

#include "storage/storage.hpp"
#include "webdav/namespaces.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovo::webdav {

// One resource as the walk sees it: `path` is its resource path (a "/" at the end for a directory).
struct Resource {
    std::string_view path;
    const storage::Metadata& meta;
};

// What neighbouring resources of one answer often share: the last HTTP date and media type.
class ValueCache {
public:
    std::string_view http_date(std::int64_t sec);
    std::string_view media_type(std::string_view path);  // by the extension of the last segment

private:
    std::int64_t date_sec_ = 0;
    std::string date_text_;
    bool type_known_ = false;
    std::string type_extension_;
    std::string_view type_;
};

// Appends the property's value for `resource` and says true, or says false when the resource lacks it.
using ValueWriter = bool (*)(std::string& out, const Resource& resource, ValueCache& cache);

// Which allprop answers hold the property.
enum class Allprop : std::uint8_t { none, all_clients, microsoft_clients };

// How PROPPATCH judges a "set" of the property; a "remove" of a live property is always refused (403).
enum class SetRule : std::uint8_t {
    refuse,           // 403
    refuse_text,      // 409 unless the value is text (no child elements), else 403
    refuse_language,  // 409 unless the value is a comma-separated list of language tags, else 403
    acknowledge,      // 409 unless the value is text, else 200; nothing is stored
};

struct LiveProperty {
    std::string_view ns;
    std::string_view local;
    ValueWriter value;  // null: never present (it would need storage the content directory lacks)
    Allprop allprop;
    bool propname;
    SetRule set;
};

// Every live property, in the order the allprop and propname answers list them.
std::span<const LiveProperty> live_properties();
const LiveProperty* find_property(std::string_view ns, std::string_view local);  // null: not live

// A namespace with live properties: a change to any name in it is judged, never stored as dead.
bool is_live_namespace(std::string_view ns);

// What to report about each resource: properties in list order, with values or names only.
struct PropertySelection {
    std::vector<const LiveProperty*> properties;
    bool names_only = false;
};

// A directory asked for without its final "/" is answered under the corrected path, which the answer
// names in "content-location". True when `path` was corrected.
bool complete_collection_path(std::string& path, const storage::Metadata& meta);

// Writes D:response elements for one answer.
class ResponseWriter {
public:
    explicit ResponseWriter(const PropertySelection& selection);

    // One D:response: the href, then a 200 propstat with the present properties, if any.
    void append(std::string& out, const Resource& resource);

private:
    struct Tags {
        const LiveProperty* property;
        std::string open, close;  // with the prefix the multistatus element declares
    };

    bool append_property(std::string& out, const Tags& tags, const Resource& resource);

    std::vector<Tags> tags_;
    bool names_only_;
    ValueCache cache_;
};

}  // namespace kovo::webdav
