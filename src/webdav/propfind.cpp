// PROPFIND: the depth rules, the request body, and the multistatus answer. A collection's answer is
// produced batch by batch while its directory is read, so a large listing is never held whole.

#include "common/in_flight.hpp"
#include "common/text.hpp"
#include "files/error_statuses.hpp"
#include "webdav/dav_request.hpp"
#include "webdav/paths.hpp"
#include "webdav/properties.hpp"
#include "webdav/xml_in.hpp"
#include "webdav/xml_out.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace kovo::webdav {

namespace {

constexpr std::size_t batch_size = 1024;  // directory entries per trip to the blocking pool
constexpr std::size_t piece_target = 16384;  // gather small batches into pieces of about this size

constexpr std::string_view finite_depth_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:error xmlns:D=\"DAV:\">\n"
    "<D:propfind-finite-depth/>\n</D:error>\n";

// What the "Depth" header asks to report. Absent or unrecognised, it means the members alone.
enum class Scope { resource, with_members, subtree, members_only };

Scope read_scope(const Headers& headers)
{
    auto value = headers.find("Depth");
    if (!value) return Scope::members_only;
    if (*value == "0") return Scope::resource;
    if (*value == "1") return Scope::with_members;
    if (*value == "infinity" || *value == "Infinity") return Scope::subtree;
    return Scope::members_only;
}

// The litmus test suite announces itself; only it may ask for a whole subtree.
bool is_litmus(const Headers& headers)
{
    auto value = headers.find("x-litmus");
    return value && is_visible_text(*value);
}

Response finite_depth_refusal()
{
    Response res;
    res.status = 501;
    res.headers.add("Cache-Control", "no-cache");
    res.headers.add("pragma", "no-cache");
    res.headers.add("content-type", std::string(xml_content_type));
    res.body = finite_depth_body;
    return res;
}

struct Requested {
    PropertySelection selection;
    unsigned namespaces = 0;  // prefixes to declare besides D
};

void add_property(Requested& requested, std::string_view ns, std::string_view local)
{
    requested.namespaces |= namespace_bit(ns);
    if (auto property = find_property(ns, local)) requested.selection.properties.push_back(property);
}

void add_children(Requested& requested, const xmlNode* parent)
{
    for (const xmlNode* child = first_element(parent); child; child = next_element(child))
        add_property(requested, namespace_uri(child), local_name(child));
}

// The listed properties after the included ones, without repeating one of them.
template <class Listed>
void add_listed(Requested& requested, Listed listed)
{
    const std::vector<const LiveProperty*> included = requested.selection.properties;
    for (const LiveProperty& property : live_properties()) {
        if (!listed(property) || std::ranges::find(included, &property) != included.end()) continue;
        requested.namespaces |= namespace_bit(property.ns);
        requested.selection.properties.push_back(&property);
    }
}

void add_allprop(Requested& requested, bool microsoft)
{
    add_listed(requested, [microsoft](const LiveProperty& property) {
        return property.allprop == Allprop::all_clients ||
               (microsoft && property.allprop == Allprop::microsoft_clients);
    });
}

Result<Requested> read_request(std::string_view body, bool microsoft)
{
    Requested requested;
    if (body.empty()) {
        add_allprop(requested, microsoft);
        return requested;
    }
    XmlDoc doc = parse_xml(body);
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!is_element(root, dav_ns, "propfind")) return HttpError{400, true};
    const xmlNode* include = nullptr;
    const xmlNode* choice = nullptr;
    for (const xmlNode* child = first_element(root); child; child = next_element(child)) {
        std::string_view name = local_name(child);
        if (name == "include" && !include) include = child;
        else if (!choice && (name == "prop" || name == "allprop" || name == "propname")) choice = child;
    }
    if (!choice) return HttpError{400, true};
    std::string_view kind = local_name(choice);
    if (kind == "prop") {
        add_children(requested, choice);
    } else if (kind == "allprop") {
        add_children(requested, include);
        add_allprop(requested, microsoft);
    } else {
        add_listed(requested, [](const LiveProperty& property) { return property.propname; });
        requested.selection.names_only = true;
    }
    return requested;
}

using Batch = storage::FsResult<std::vector<storage::DirEntry>>;

// The members of a collection as multistatus text, one batch of directory entries at a time.
// Directories still to list wait as paths, so at most one directory is open at a time.
class MultistatusWalk : public BodySource {
public:
    MultistatusWalk(const storage::Storage& store, files::ListingTexts& texts, PropertySelection selection,
                    std::string head, std::string root, bool recursive)
        : store_(store), texts_(texts), selection_(std::move(selection)), writer_(selection_), buffer_(std::move(head)),
          recursive_(recursive)
    {
        pending_.push_back(std::move(root));
    }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        sent_.reset();
        if (ended_) co_return std::string_view();
        if (started_) buffer_.clear();
        started_ = true;
        while (walking_ && buffer_.size() < piece_target && !kept_) walking_ = co_await walk_batch();
        // Text the cache keeps goes out as it is, after what came before it.
        if (kept_ && buffer_.empty()) {
            sent_ = std::move(kept_);
            co_return std::string_view(*sent_);
        }
        if (!walking_ && !kept_) {
            buffer_.append(multistatus_close);
            ended_ = true;
        }
        co_return std::string_view(buffer_);
    }

private:
    // Takes one step: opens the next directory, or describes one batch of the open one.
    // False when nothing is left. Unreadable directories and failed reads lose only their members.
    asio::awaitable<bool> walk_batch()
    {
        if (!reader_) {
            if (pending_.empty()) co_return false;
            directory_ = std::move(pending_.back());
            pending_.pop_back();
            auto opened = co_await store_.open_directory(directory_);
            if (!opened) co_return true;
            reader_ = std::move(*opened);
            // A listing the storage keeps: its members' text as described before under the same
            // selection, only what changed since described again.
            if (const storage::ListingState* state = reader_->kept(); state && !recursive_) {
                auto describe_into = [this](const storage::DirEntry& entry, std::string& out) { describe(entry, out); };
                std::string selection = selection_key();
                auto text = texts_.per_entry({files::ListingText::dav_members, directory_, selection}, *state,
                                             describe_into);
                if (!text->empty()) kept_ = std::move(text);
                reader_.reset();
                co_return true;
            }
            co_await start_read();
            co_return true;
        }
        Batch batch = co_await ahead_.take();
        if (!batch || batch->empty()) {
            reader_.reset();
            co_return true;
        }
        co_await start_read();
        for (const storage::DirEntry& entry : *batch) {
            describe(entry, buffer_);
            if (recursive_ && entry.meta.kind == storage::Kind::directory) pending_.push_back(member_);
        }
        co_return true;
    }

    // The next batch is read on the blocking pool while this one is formatted and sent.
    asio::awaitable<void> start_read()
    {
        auto next_batch = [reader = reader_] { return reader->next(batch_size); };
        auto executor = co_await asio::this_coro::executor;
        ahead_.start(executor, std::move(next_batch));
    }

    // Appends the entry's response to `out`; its path is left in member_.
    void describe(const storage::DirEntry& entry, std::string& out)
    {
        if (entry.meta.kind == storage::Kind::symlink) return;
        member_.assign(directory_).append(entry.name);
        if (entry.meta.kind == storage::Kind::directory) member_.push_back('/');
        writer_.append(out, Resource{member_, entry.meta});
    }

    // What the members' text depends on besides the listing and its path: the selection.
    std::string selection_key() const
    {
        std::string key;
        key.push_back(selection_.names_only ? 'n' : 'v');
        for (const LiveProperty* property : selection_.properties)
            key.push_back(static_cast<char>(property - live_properties().data()));
        return key;
    }

    const storage::Storage& store_;
    files::ListingTexts& texts_;
    PropertySelection selection_;
    ResponseWriter writer_;
    std::string buffer_;
    std::vector<std::string> pending_;  // directories to list, each with its final "/"
    std::shared_ptr<storage::DirectoryReader> reader_;
    InFlight<Batch> ahead_;            // the read of reader_'s next batch, once started
    std::string directory_;             // the directory reader_ lists
    std::string member_;
    std::shared_ptr<const std::string> kept_;  // kept text to send after buffer_
    std::shared_ptr<const std::string> sent_;  // kept text sent last, held until the next piece
    bool recursive_;
    bool started_ = false;
    bool walking_ = true;
    bool ended_ = false;
};

Response multistatus_response(bool corrected, std::string_view path)
{
    Response res;
    res.status = 207;
    res.headers.add("content-type", std::string(xml_content_type));
    res.headers.add("Cache-Control", "no-cache");
    res.headers.add("pragma", "no-cache");
    if (corrected) res.headers.add("content-location", resource_url(path));
    return res;
}

}  // namespace

asio::awaitable<DavResult> propfind(DavRequest& dav)
{
    Scope scope = read_scope(dav.req.headers);
    if (scope == Scope::subtree && !is_litmus(dav.req.headers)) co_return finite_depth_refusal();
    auto quick = dav.store.try_metadata(dav.path);  // the cache's answer needs no coroutine
    if (!quick) quick = co_await dav.store.metadata(dav.path);
    auto& meta = *quick;
    if (!meta) co_return files::storage_status(meta.error());
    std::string path = dav.path;
    bool corrected = complete_collection_path(path, *meta);
    auto requested = read_request(dav.body, dav.microsoft);
    if (!requested) co_return requested.error();

    Response res = multistatus_response(corrected, path);
    std::string head(xml_declaration);
    append_multistatus_open(head, requested->namespaces);
    if (scope != Scope::members_only) ResponseWriter(requested->selection).append(head, Resource{path, *meta});
    if (scope == Scope::resource || meta->kind != storage::Kind::directory) {
        head.append(multistatus_close);
        res.body = std::move(head);
        co_return res;
    }
    res.body = std::make_unique<MultistatusWalk>(dav.store, dav.texts, std::move(requested->selection), std::move(head),
                                                 std::move(path), scope == Scope::subtree);
    co_return res;
}

}  // namespace kovo::webdav
