// PROPPATCH: judges each requested change. The content directory stores no dead properties and no
// live one can be written, so nothing ever changes on disk; the Win32 times are acknowledged only.

#include "common/text.hpp"
#include "files/error_statuses.hpp"
#include "webdav/conditional.hpp"
#include "webdav/dav_request.hpp"
#include "webdav/multistatus_report.hpp"
#include "webdav/paths.hpp"
#include "webdav/properties.hpp"
#include "webdav/xml_in.hpp"
#include "webdav/xml_out.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace kovo::webdav {

namespace {

constexpr int dead_change = 0;  // a property outside the namespaces we know; storing it is impossible

struct Change {
    std::string ns;
    std::string local;
    int status;
};

// The element's character data, or none when it has none or holds child elements.
std::optional<std::string> text_value(const xmlNode* element)
{
    std::string text;
    for (const xmlNode* child = element->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) return std::nullopt;
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            text.append(reinterpret_cast<const char*>(child->content));
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// Comma-separated tags, each two characters ("en") or five or more with "-" third ("en-GB").
bool is_language_list(std::string_view text)
{
    for (;;) {
        std::size_t comma = text.find(',');
        std::string_view tag = trim(text.substr(0, comma));
        if (tag.size() != 2 && (tag.size() < 5 || tag[2] != '-')) return false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// A malformed value for a property that has a value form is a conflict (409), else a refusal (403).
int judge_set(const xmlNode* element)
{
    std::string_view ns = namespace_uri(element);
    if (!is_live_namespace(ns)) return dead_change;
    const LiveProperty* live = find_property(ns, local_name(element));
    if (!live) return 403;
    auto text = text_value(element);
    switch (live->set) {
    case SetRule::refuse: return 403;
    case SetRule::refuse_text: return text ? 403 : 409;
    case SetRule::refuse_language: return text && is_language_list(*text) ? 403 : 409;
    case SetRule::acknowledge: return text ? 200 : 409;
    }
    return 403;
}

int judge_remove(const xmlNode* element)
{
    return is_live_namespace(namespace_uri(element)) ? 403 : dead_change;
}

void add_changes(std::vector<Change>& changes, const xmlNode* instruction, bool set)
{
    for (const xmlNode* prop = first_element(instruction); prop; prop = next_element(prop)) {
        if (local_name(prop) != "prop") continue;
        for (const xmlNode* element = first_element(prop); element; element = next_element(element))
            changes.push_back({std::string(namespace_uri(element)), std::string(local_name(element)),
                               set ? judge_set(element) : judge_remove(element)});
    }
}

Result<std::vector<Change>> read_changes(std::string_view body)
{
    XmlDoc doc = parse_xml(body);
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || local_name(root) != "propertyupdate") return HttpError{400, true};
    std::vector<Change> changes;
    for (const xmlNode* instruction = first_element(root); instruction; instruction = next_element(instruction)) {
        std::string_view name = local_name(instruction);
        if (name == "set" || name == "remove") add_changes(changes, instruction, name == "set");
    }
    return changes;
}

// RFC 4918 §9.2: the update is atomic, so one refusal fails every other change (424). With no
// refusal, a dead-property change still cannot be stored: 501 for the whole request.
Result<Done> settle(std::vector<Change>& changes)
{
    bool refused = std::any_of(changes.begin(), changes.end(),
                               [](const Change& c) { return c.status != 200 && c.status != dead_change; });
    bool dead = std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.status == dead_change; });
    if (!refused && dead) return HttpError{501, true};
    if (refused)
        for (Change& change : changes)
            if (change.status == 200 || change.status == dead_change) change.status = 424;
    return Done{};
}

// An empty element in the namespace of the request: D for DAV:, else a default-namespace declaration.
void append_echo(std::string& out, const Change& change)
{
    if (change.ns == dav_ns) {
        out.append("<D:").append(change.local).append("></D:").append(change.local).append(">");
        return;
    }
    out.append("<").append(change.local);
    if (!change.ns.empty()) {
        out.append(" xmlns=\"");
        append_attribute(out, change.ns);
        out.append("\"");
    }
    out.append("></").append(change.local).append(">");
}

std::string multistatus_body(std::string_view path, const std::vector<Change>& changes)
{
    std::string out(xml_declaration);
    append_multistatus_open(out, 0);
    out.append("<D:response><D:href>").append(resource_url(path)).append("</D:href>");
    std::set<int> statuses;
    for (const Change& change : changes) statuses.insert(change.status);
    for (int status : statuses) {
        out.append("<D:propstat><D:prop>");
        for (const Change& change : changes)
            if (change.status == status) append_echo(out, change);
        out.append("</D:prop>");
        out.append("<D:status>").append(status_line(status)).append("</D:status></D:propstat>");
    }
    out.append("</D:response>").append(multistatus_close);
    return out;
}

}  // namespace

asio::awaitable<DavResult> proppatch(DavRequest& dav)
{
    auto meta = co_await dav.store.metadata(dav.path);
    if (!meta) co_return files::storage_status(meta.error());
    std::string path = dav.path;
    bool corrected = complete_collection_path(path, *meta);
    // The lock check that would follow accepts every request (no locks are kept).
    if (int status = co_await check_conditions(dav, &*meta, Order::write)) co_return HttpError{status, false};
    auto changes = read_changes(dav.body);
    if (!changes) co_return changes.error();
    if (auto settled = settle(*changes); !settled) co_return settled.error();

    Response res;
    res.status = 207;
    res.headers.add("content-type", std::string(xml_content_type));
    if (corrected) res.headers.add("content-location", resource_url(path));
    res.body = multistatus_body(path, *changes);
    co_return res;
}

}  // namespace kovo::webdav
