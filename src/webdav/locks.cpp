// LOCK and UNLOCK over the accept-all lock manager: every lock and refresh is granted for at most two
// minutes, nothing is remembered, and the token itself carries what a refresh needs.

#include "common/text.hpp"
#include "files/error_statuses.hpp"
#include "webdav/conditional.hpp"
#include "webdav/dav_request.hpp"
#include "webdav/depth.hpp"
#include "webdav/namespaces.hpp"
#include "webdav/paths.hpp"
#include "webdav/xml_in.hpp"
#include "webdav/xml_out.hpp"

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kovo::webdav {

namespace {

struct ActiveLock {
    std::string token;
    bool deep = true;
    bool shared = false;
    std::uint32_t timeout = 0;  // seconds
    std::string owner;          // the serialised D:owner element; empty without one
};

// --- The accept-all lock manager -------------------------------------------------------------------

constexpr std::uint32_t granted_cap = 120;

std::uint32_t granted_seconds(std::optional<std::uint32_t> requested)
{
    return std::min(requested.value_or(granted_cap), granted_cap);
}

ActiveLock grant_lock(bool deep, bool shared, std::optional<std::uint32_t> requested, std::string owner)
{
    std::string token = "opaquetoken:" + boost::uuids::to_string(boost::uuids::random_generator()());
    token += deep ? "/I" : "/0";
    token += shared ? "/S" : "/E";
    return ActiveLock{std::move(token), deep, shared, granted_seconds(requested), std::move(owner)};
}

// The lock is rebuilt from the token: "<id>/<I|0>/<S|E>", a missing part meaning not deep, not shared.
ActiveLock refresh_lock(std::string token, std::optional<std::uint32_t> requested)
{
    std::vector<std::string_view> parts;
    for (std::string_view rest = token;;) {
        auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    bool deep = parts.size() > 1 && parts[1] == "I";
    bool shared = parts.size() > 2 && parts[2] == "S";
    return ActiveLock{std::move(token), deep, shared, granted_seconds(requested), {}};
}

// --- Request pieces --------------------------------------------------------------------------------

// RFC 4918 §10.7: only the first listed timeout counts. The seconds are capped at `cap`; "Infinite" asks
// for `infinite`. Absent, empty or malformed: nothing asked for.
std::optional<std::uint32_t> requested_seconds(const Headers& headers, std::uint32_t cap,
                                               std::optional<std::uint32_t> infinite)
{
    auto value = headers.find("timeout");
    if (!value) return std::nullopt;
    std::string_view first = trim(std::string_view(*value).substr(0, value->find(',')));
    if (first == "Infinite") return infinite;
    if (!first.starts_with("Second-")) return std::nullopt;
    first.remove_prefix(7);
    if (first.starts_with('+')) first.remove_prefix(1);
    std::uint32_t seconds = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), seconds);
    if (ec != std::errc() || end != first.data() + first.size() || first.empty()) return std::nullopt;
    return std::min(seconds, cap);
}

constexpr std::uint32_t shared_cap = 86400;
constexpr std::uint32_t exclusive_cap = 600;  // also for refreshes

// Writes client XML back out with every namespace binding it needs declared, empty elements as "<x />".
// Comments and processing instructions are left out.
class XmlEcho {
public:
    explicit XmlEcho(std::string& out) : out_(out) {}

    void node(const xmlNode* node)
    {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) append_text(out_, reinterpret_cast<const char*>(node->content));
        } else if (node->type == XML_ELEMENT_NODE) {
            element(node);
        }
    }

private:
    void element(const xmlNode* node)
    {
        std::size_t scope = bindings_.size();
        std::string declarations, attributes;
        std::string name = qualified(node->ns, node->name, false, declarations);
        for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
            attributes += " " + qualified(attr->ns, attr->name, true, declarations) + "=\"";
            xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
            if (value) append_attribute(attributes, reinterpret_cast<const char*>(value));
            xmlFree(value);
            attributes += "\"";
        }
        out_ += "<" + name + declarations + attributes;
        if (!node->children) {
            out_ += " />";
        } else {
            out_ += ">";
            for (const xmlNode* child = node->children; child; child = child->next) this->node(child);
            out_ += "</" + name + ">";
        }
        bindings_.resize(scope);
    }

    // The prefixed name, declaring the prefix where it is unbound or bound to another namespace.
    // Unprefixed attributes are in no namespace and need no declaration.
    std::string qualified(const xmlNs* ns, const xmlChar* local, bool attribute, std::string& declarations)
    {
        std::string prefix = ns && ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "";
        std::string uri = ns && ns->href ? reinterpret_cast<const char*>(ns->href) : "";
        std::string name = reinterpret_cast<const char*>(local);
        if (attribute && prefix.empty()) return name;
        if (bound(prefix) != uri) {
            declarations += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
            append_attribute(declarations, uri);
            declarations += "\"";
            bindings_.emplace_back(prefix, uri);
        }
        return prefix.empty() ? name : prefix + ":" + name;
    }

    std::string_view bound(const std::string& prefix) const
    {
        for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
            if (it->first == prefix) return it->second;
        return {};
    }

    std::string& out_;
    // Innermost last; the lock body binds "D" and no default namespace.
    std::vector<std::pair<std::string, std::string>> bindings_{
        {"xml", "http://www.w3.org/XML/1998/namespace"}, {"D", std::string(dav_ns)}};
};

// The owner element as D:owner with its content.
std::string owner_element(const xmlNode* owner)
{
    if (!owner->children) return "<D:owner />";
    std::string out = "<D:owner>";
    XmlEcho echo(out);
    for (const xmlNode* child = owner->children; child; child = child->next) echo.node(child);
    return out + "</D:owner>";
}

struct LockInfo {
    bool shared = false;
    std::string owner;
};

// RFC 4918 §14.11: lockscope and locktype are required, owner is optional, nothing else may appear.
Result<LockInfo> parse_lockinfo(std::string_view body)
{
    constexpr HttpError malformed{400, true};
    auto doc = parse_xml(body);
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!is_element(root, dav_ns, "lockinfo")) return malformed;
    LockInfo info;
    bool has_scope = false, has_type = false;
    for (const xmlNode* child = first_element(root); child; child = next_element(child)) {
        if (is_element(child, dav_ns, "lockscope")) {
            const xmlNode* scope = first_element(child);
            if (!is_element(scope, dav_ns, "exclusive") && !is_element(scope, dav_ns, "shared")) return malformed;
            info.shared = is_element(scope, dav_ns, "shared");
            has_scope = true;
        } else if (is_element(child, dav_ns, "locktype")) {
            if (!is_element(first_element(child), dav_ns, "write")) return malformed;
            has_type = true;
        } else if (is_element(child, dav_ns, "owner")) {
            info.owner = owner_element(child);
        } else {
            return malformed;
        }
    }
    if (!has_scope || !has_type) return malformed;
    return info;
}

// --- Answers ---------------------------------------------------------------------------------------

std::string lock_body(const ActiveLock& lock, std::string_view root_url)
{
    std::string body(xml_declaration);
    body += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:lockscope>";
    body += lock.shared ? "<D:shared />" : "<D:exclusive />";
    body += "</D:lockscope><D:locktype><D:write /></D:locktype><D:depth>";
    body += lock.deep ? "Infinity" : "0";
    body += "</D:depth><D:timeout>Second-" + std::to_string(lock.timeout) + "</D:timeout>";
    body += "<D:locktoken><D:href>";
    append_text(body, lock.token);
    body += "</D:href></D:locktoken><D:lockroot><D:href>";
    append_text(body, root_url);
    body += "</D:href></D:lockroot>" + lock.owner + "</D:activelock></D:lockdiscovery></D:prop>";
    return body;
}

// A directory asked for without its final "/" is answered under the corrected path.
struct Target {
    std::string path;
    bool corrected = false;
};

Target target_of(const std::string& path, const storage::FsResult<storage::Metadata>& meta)
{
    if (meta && meta->kind == storage::Kind::directory && !path.ends_with('/')) return Target{path + "/", true};
    return Target{path, false};
}

Response empty_answer(int status, const Target& target)
{
    Response res{status, {}, std::string()};
    if (target.corrected) res.headers.add("content-location", resource_url(target.path));
    return res;
}

Response lock_answer(int status, const ActiveLock& lock, const Target& target)
{
    Response res = empty_answer(status, target);
    res.body = lock_body(lock, resource_url(target.path));
    res.headers.add("lock-token", "<" + lock.token + ">");
    res.headers.add("content-type", std::string(xml_content_type));
    return res;
}

bool is_any(const Headers& headers, std::string_view name)
{
    auto value = headers.find(name);
    return value && *value == "*";
}

// Creating the locked file: one that appeared meanwhile is a failed precondition, as is a missing parent
// when the client asked for a new file only.
constexpr files::ClassStatus create_statuses[] = {
    {storage::ErrorClass::exists, 412},
    {storage::ErrorClass::not_found, 409},  // the parent is missing
};
constexpr files::ClassStatus create_if_none_match_statuses[] = {
    {storage::ErrorClass::exists, 412},
    {storage::ErrorClass::not_found, 412},
};

// Never truncates: a file that appeared since the metadata was read is left alone (412).
asio::awaitable<Result<Done>> create_empty_file(const DavRequest& dav)
{
    bool none_match_any = is_any(dav.req.headers, "if-none-match");
    storage::WriteOptions options{.create = !is_any(dav.req.headers, "if-match"), .exclusive = true, .whole = true};
    auto file = co_await dav.store.open_write(dav.path, options);
    storage::FsResult<Done> done = file ? storage::FsResult<Done>(Done{}) : storage::FsResult<Done>(file.error());
    if (file) done = co_await (*file)->commit();
    if (done) co_return Done{};
    co_return files::storage_status(done.error(), none_match_any ? create_if_none_match_statuses : create_statuses);
}

}  // namespace

asio::awaitable<DavResult> lock(DavRequest& dav)
{
    auto meta = co_await dav.store.metadata(dav.path);
    const storage::Metadata* existing = meta ? &*meta : nullptr;
    Target target = target_of(dav.path, meta);
    auto depth = resource_or_subtree(dav.req.headers);
    if (!depth) co_return depth.error();
    if (int status = co_await check_conditions(dav, existing, Order::read)) co_return HttpError{status, false};

    if (dav.body.empty()) {
        auto submitted = co_await evaluate_if(dav, existing);
        if (submitted.tokens.size() != 1) co_return HttpError{400, false};
        auto requested = requested_seconds(dav.req.headers, exclusive_cap, std::nullopt);
        co_return lock_answer(200, refresh_lock(std::move(submitted.tokens.front()), requested), target);
    }
    auto info = parse_lockinfo(dav.body);
    if (!info) co_return info.error();
    std::uint32_t cap = info->shared ? shared_cap : exclusive_cap;
    auto requested = requested_seconds(dav.req.headers, cap, cap);
    ActiveLock granted = grant_lock(*depth == Depth::infinity, info->shared, requested, std::move(info->owner));
    if (existing) co_return lock_answer(200, granted, target);
    if (auto created = co_await create_empty_file(dav); !created) co_return created.error();
    co_return lock_answer(201, granted, target);
}

asio::awaitable<DavResult> unlock(DavRequest& dav)
{
    auto token = dav.req.headers.find("lock-token");
    if (!token || token->size() < 3 || !token->starts_with('<') || !token->ends_with('>'))
        co_return HttpError{400, false};
    auto meta = co_await dav.store.metadata(dav.path);
    if (!meta) co_return files::storage_status(meta.error());
    co_return empty_answer(204, target_of(dav.path, meta));
}

}  // namespace kovo::webdav
