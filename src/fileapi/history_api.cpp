// The version store over HTTP: JSON lists, a version's bytes streamed as a load streams a file, and
// restores made by the storage's whole-file write of a copy of the version (never a link: a kept
// version shares no file with the content directory, so nothing written there later changes it).
#include "fileapi/history_api.hpp"

#include "common/http_date.hpp"
#include "fileapi/json_text.hpp"
#include "fileapi/query_path.hpp"
#include "files/file_body.hpp"
#include "files/preconditions.hpp"
#include "files/validators.hpp"

#include <cerrno>

namespace kovo::fileapi {

namespace {

constexpr Refusal not_found{404, "Not found"};
constexpr Refusal changed{412, "The file was changed since it was opened"};
constexpr Refusal name_taken{409, "A file of that name exists"};
constexpr Refusal is_a_folder{409, "Is a folder"};
constexpr Refusal not_a_file{409, "Not a regular file"};

// Only codes of the system category match, so the cancel that the check in write_options returns,
// a generic-category code, is not mistaken for an errno.
bool has_errno(std::error_code ec, int code) { return ec.category() == std::system_category() && ec.value() == code; }

// The version `id` of the query, when the store has it (and, given a path, it is of that path).
std::optional<storage::Version> version_of(const storage::VersionStore& versions, const Request& req,
                                           const std::string* path)
{
    auto id = query_value(query_of(req.target), "id");
    if (!id) return std::nullopt;
    auto version = versions.find(*id);
    // An id that belongs to another file gives none as well, so callers that name a path answer it
    // like an unknown id.
    if (!version || (path && version->path != *path)) return std::nullopt;
    return version;
}

void append_time(std::string& out, std::int64_t ns)
{
    // Cut to whole milliseconds: 5123456789 ns gives 5 s and 123 ms, passed on as 123000000 ns.
    std::int64_t sec = ns / 1'000'000'000, ms = ns / 1'000'000 % 1000;
    out += rfc3339(sec, ms * 1'000'000);
}

// Opening as a save opens: "if-match" and the other preconditions are checked against the file as the
// write opens, and only a regular file (or a free name) is replaced.
struct Look {
    const Request& req;
    bool existed = false;
    std::optional<Refusal> refusal;
};

storage::WriteOptions write_options(Look& look, bool exclusive)
{
    // Keeps a pointer to the caller's Look, which must therefore outlive the write; both callers
    // hold it in their coroutine frame until the answer is made.
    auto check = [look = &look](const storage::Metadata* current) {
        look->existed = current != nullptr;
        // The kind is tested before the headers, so a folder answers 409 even when its "if-match"
        // would fail. For a free name current is null, and only the preconditions count.
        if (current && current->kind == storage::Kind::directory) look->refusal = is_a_folder;
        else if (current && current->kind != storage::Kind::file) look->refusal = not_a_file;
        else if (files::http_preconditions(look->req.headers, look->req.method, current)) look->refusal = changed;
        // An error code cannot carry a Refusal: the reason stays in the Look for write_refusal to
        // pick up, and the code only stops the write.
        return look->refusal ? std::make_error_code(std::errc::operation_canceled) : std::error_code();
    };
    return storage::WriteOptions{.create = true, .exclusive = exclusive, .check = check, .cause = storage::Cause::restore};
}

Refusal write_refusal(std::error_code ec, const Look& look, bool exclusive)
{
    if (look.refusal) return *look.refusal;
    // Where the name had to be free, EEXIST means it is taken; in a plain restore it is answered
    // as a change since the page opened the file.
    if (has_errno(ec, EEXIST)) return exclusive ? name_taken : changed;
    if (has_errno(ec, EISDIR)) return is_a_folder;
    return storage_refusal(ec);
}

Response saved(const storage::WrittenFile& written)
{
    Response res = Response::text(written.created ? 201 : 200, "Saved");
    files::add_validators(res.headers, written.meta);
    return res;
}

}  // namespace

// kept_ is built from the member versions_, declared before it, since the parameter has been moved
// from by then.
HistoryApi::HistoryApi(std::shared_ptr<const storage::Storage> store, std::shared_ptr<storage::VersionStore> versions)
    : store_(std::move(store)), versions_(std::move(versions)), kept_(versions_->dir())
{
}

asio::awaitable<Response> HistoryApi::list(const Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(path.error());
    // Asked first, so a deleted file that still has versions gets its list; the content directory
    // is looked at only when there are none.
    auto found = versions_->history(*path);
    if (found.empty()) {  // no versions yet of a file that exists is an empty list
        auto meta = co_await store_->metadata(*path);
        if (!meta) co_return refusal_answer(storage_refusal(meta.error()));
    }
    std::string body = "[";
    for (const storage::Version& v : found) {
        if (body.size() > 1) body += ',';
        body += "{\"id\":\"" + v.id + "\",\"time\":\"";
        append_time(body, v.time);
        body += "\",\"size\":" + std::to_string(v.size) + ",\"cause\":\"";
        body += storage::cause_name(v.cause);
        body += "\"}";
    }
    body += "]";
    co_return json_answer(std::move(body));
}

asio::awaitable<Response> HistoryApi::load(const Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(path.error());
    auto version = version_of(*versions_, req, &*path);
    if (!version) co_return refusal_answer(not_found);
    auto opened = co_await kept_.open_file(storage::VersionStore::file_of(*version));
    if (!opened || !opened->file) co_return refusal_answer(not_found);  // dropped meanwhile

    Response res;
    res.headers.add("content-type", "text/plain; charset=utf-8");
    res.headers.add("cache-control", "no-store");
    files::add_whole_file(res, req.method, std::move(*opened));
    co_return res;
}

asio::awaitable<Response> HistoryApi::restore(Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(path.error());
    auto version = version_of(*versions_, req, &*path);
    if (!version) co_return refusal_answer(not_found);
    Look look{req, false, std::nullopt};
    auto options = write_options(look, false);
    auto written = co_await store_->write_copy(kept_.file_path(storage::VersionStore::file_of(*version)), *path, options);
    if (!written) {
        // ENOENT without a refusal from the check is answered as a missing parent folder, which
        // this method does not make, unlike restore_removed.
        Refusal refusal = has_errno(written.error(), ENOENT) && !look.refusal ? Refusal{409, "The folder does not exist"}
                                                                               : write_refusal(written.error(), look, false);
        Response res = refusal_answer(refusal);
        // A 412 also carries the validators of the file as it stands now, read after the failed
        // write; when that read fails the answer goes without them.
        if (refusal.status == changed.status)
            if (auto now = co_await store_->metadata(*path)) files::add_validators(res.headers, *now);
        co_return res;
    }
    co_return saved(*written);
}

asio::awaitable<Response> HistoryApi::trash(const Request&) const
{
    std::string body = "[";
    for (const storage::Version& v : versions_->removed()) {
        if (!page_can_send(v.path)) continue;
        // A look-up that fails for another reason than absence, such as a permission error, also
        // leaves the file out, since it does not show that the path is free.
        if (auto meta = co_await store_->link_metadata(v.path); meta || meta.error() != std::errc::no_such_file_or_directory)
            continue;  // back at its path, or the path is not free
        if (body.size() > 1) body += ',';
        body += "{\"id\":\"" + v.id + "\",\"path\":\"";
        append_json_chars(body, page_path(v.path));
        body += "\",\"time\":\"";
        append_time(body, v.time);
        body += "\",\"size\":" + std::to_string(v.size) + "}";
    }
    body += "]";
    co_return json_answer(std::move(body));
}

asio::awaitable<Response> HistoryApi::restore_removed(Request& req) const
{
    auto version = version_of(*versions_, req, nullptr);
    // The id was looked up without a path, so this test is what keeps a version with another cause
    // from being restored as a deleted file.
    if (!version || version->cause != storage::Cause::remove) co_return refusal_answer(not_found);
    std::string path = version->path;
    // Without "as" the old path is used; an "as" that is present but gives no valid path is
    // refused, not ignored.
    if (query_value(query_of(req.target), "as")) {
        auto as = resource_path_of(req.target, "as");
        if (!as) co_return refusal_answer(as.error());
        path = std::move(*as);
    }
    if (path == "/") co_return refusal_answer(is_a_folder);
    // The folders it was in may have gone with it.
    for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // For /a/b/c.txt this is /a and then /a/b, parents before children; the last name is not
        // taken, as no slash follows it.
        auto folder = path.substr(0, slash);
        auto meta = co_await store_->metadata(folder);
        if (meta && meta->kind == storage::Kind::directory) continue;
        if (meta || meta.error() != std::errc::no_such_file_or_directory) co_return refusal_answer(name_taken);
        // EEXIST is accepted, as another request may have made the folder since the look-up.
        if (auto made = co_await store_->make_directory(folder); !made && !has_errno(made.error(), EEXIST))
            co_return refusal_answer(storage_refusal(made.error()));
    }
    Look look{req, false, std::nullopt};
    // Exclusive, unlike restore: a file already at the path is not replaced, and EEXIST is
    // answered 409 and not 412.
    auto options = write_options(look, true);
    auto written = co_await store_->write_copy(kept_.file_path(storage::VersionStore::file_of(*version)), path, options);
    if (!written) co_return refusal_answer(write_refusal(written.error(), look, true));
    co_return saved(*written);
}

}  // namespace kovo::fileapi
