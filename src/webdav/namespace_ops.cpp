// MKCOL, DELETE, COPY and MOVE: a list of checks, then one storage walk whose failures go into a report.

#include "files/error_statuses.hpp"
#include "webdav/conditional.hpp"
#include "webdav/dav_request.hpp"
#include "webdav/depth.hpp"
#include "webdav/destination.hpp"
#include "webdav/multistatus_report.hpp"
#include "webdav/paths.hpp"

#include <cerrno>

namespace kovo::webdav {

namespace {

bool is_directory(const storage::Metadata& meta) { return meta.kind == storage::Kind::directory; }

// Whether `path` is `ancestor` or lies below it.
bool is_within(std::string_view path, std::string_view ancestor)
{
    path = without_trailing_slash(path);
    ancestor = without_trailing_slash(ancestor);
    if (ancestor == "/" || path == ancestor) return true;
    return path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

// Empty for the root, which has no parent inside the content directory.
std::string parent_of(std::string_view path)
{
    path = without_trailing_slash(path);
    if (path == "/") return {};
    auto slash = path.rfind('/');
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

void fail(Report& report, std::string path, std::error_code ec)
{
    report.push_back({std::move(path), files::storage_status(ec)});
}

void report_failures(Report& report, std::vector<storage::TreeFailure> failures)
{
    for (auto& failure : failures) fail(report, std::move(failure.path), failure.error);
}

// Removes a resource and, for a directory, its subtree, never following links; what cannot go is reported.
asio::awaitable<bool> remove_tree(const storage::Storage& store, const std::string& path, const storage::Metadata& meta,
                                  Report& report)
{
    auto removal = co_await store.remove_tree(path, is_directory(meta));
    report_failures(report, std::move(removal.failures));
    co_return removal.removed;
}

HttpError precondition_failure(int status) { return HttpError{status, false}; }

constexpr files::ClassStatus mkcol_statuses[] = {
    {storage::ErrorClass::not_found, 409},  // the parent is missing
};

}  // namespace

asio::awaitable<DavResult> make_collection(DavRequest& dav)
{
    auto meta = co_await dav.store.metadata(dav.path);
    if (int status = co_await check_conditions(dav, meta ? &*meta : nullptr, Order::write))
        co_return precondition_failure(status);

    auto made = co_await dav.store.make_directory(dav.path);
    if (!made) co_return files::storage_status(made.error(), mkcol_statuses);
    Response res{201, {}, std::string()};
    if (dav.path.ends_with('/')) res.headers.add("content-location", resource_url(dav.path));
    co_return res;
}

asio::awaitable<DavResult> delete_resource(DavRequest& dav)
{
    auto depth = resource_or_subtree(dav.req.headers);
    if (!depth) co_return depth.error();
    auto meta = co_await dav.store.link_metadata(dav.path);
    if (!meta) co_return files::storage_status(meta.error());
    std::string own = is_directory(*meta) ? storage::as_collection(dav.path) : dav.path;
    // Removing the content directory itself would leave nothing to serve.
    if (own == "/") co_return HttpError{403, false};
    if (int status = co_await check_conditions(dav, &*meta, Order::write)) co_return precondition_failure(status);

    Report report;
    if (is_directory(*meta) && *depth == Depth::zero) {
        if (auto removed = co_await dav.store.remove_directory(own); !removed) fail(report, own, removed.error());
    } else {
        co_await remove_tree(dav.store, own, *meta, report);
    }
    if (report.empty()) report.push_back({own, HttpError{204}});
    co_return report_answer(own, report);
}

namespace {

struct Transfer {
    std::string source;       // the request's own path, "/" added for a directory
    std::string destination;  // likewise
    storage::Metadata source_meta;
    storage::Metadata parent_meta;                      // of the destination's parent
    std::optional<storage::Metadata> destination_meta;  // link metadata, none when missing
    bool destination_is_file = false;          // a link to a file counts as a file
    Depth depth = Depth::infinity;
};

// The checks shared by COPY and MOVE, in their order; the conditions come last, on the source.
asio::awaitable<Result<Transfer>> plan_transfer(DavRequest& dav, bool move)
{
    auto overwrite_value = dav.req.headers.find("overwrite");
    bool overwrite = !overwrite_value || *overwrite_value != "F";
    auto depth = resource_or_subtree(dav.req.headers);
    if (!depth) co_return depth.error();
    if (move && *depth == Depth::zero) co_return HttpError{400, false};
    auto destination = destination_path(dav.req.headers);
    if (!destination) co_return destination.error();

    // A link moves; a copy follows it.
    auto read_source = move ? &storage::Storage::link_metadata : &storage::Storage::metadata;
    auto source = co_await (dav.store.*read_source)(dav.path);
    if (!source) co_return files::storage_status(source.error());
    Transfer plan{dav.path, *destination, *source, {}, std::nullopt, false, *depth};
    if (is_directory(*source)) plan.source = storage::as_collection(plan.source);

    std::string parent = parent_of(plan.destination);
    if (parent.empty()) co_return HttpError{409, false};
    auto parent_meta = co_await dav.store.metadata(parent);
    if (!parent_meta || !is_directory(*parent_meta)) co_return HttpError{409, false};
    plan.parent_meta = *parent_meta;

    if (auto existing = co_await dav.store.link_metadata(plan.destination)) {
        plan.destination_meta = *existing;
        auto followed = co_await dav.store.metadata(plan.destination);
        plan.destination_is_file = followed && followed->kind == storage::Kind::file;
        if (is_directory(*existing)) plan.destination = storage::as_collection(plan.destination);
    }
    if (plan.destination_meta && !overwrite) co_return HttpError{412, false};
    // Either path inside the other (or both the same) would replace or copy into what is being read.
    if (is_within(plan.destination, plan.source) || is_within(plan.source, plan.destination))
        co_return HttpError{403, false};
    if (int status = co_await check_conditions(dav, &plan.source_meta, Order::write))
        co_return precondition_failure(status);
    co_return plan;
}

// A depth-0 copy keeps a destination that is no file (an existing directory stays as it is).
bool copy_keeps_destination(const Transfer& plan)
{
    return plan.depth == Depth::zero && !plan.destination_is_file;
}

// Removed first unless kept, or unless a file replaces a file (the copy is renamed over it, atomically).
bool copy_removes_destination(const Transfer& plan)
{
    bool in_place = !is_directory(plan.source_meta) && plan.destination_is_file;
    return plan.destination_meta && !copy_keeps_destination(plan) && !in_place;
}

asio::awaitable<void> copy_resource(const DavRequest& dav, const Transfer& plan, Report& report)
{
    const auto& store = dav.store;
    if (copy_removes_destination(plan)) {
        if (!co_await remove_tree(store, plan.destination, *plan.destination_meta, report)) co_return;
    }
    if (!is_directory(plan.source_meta)) {
        auto copied = co_await store.copy_file(plan.source, plan.destination);
        if (!copied) fail(report, plan.source, copied.error());
        co_return;
    }
    bool kept_directory = plan.destination_meta && copy_keeps_destination(plan) && plan.destination.ends_with('/');
    if (!kept_directory) {
        auto made = co_await store.make_directory(plan.destination);
        if (!made) co_return fail(report, plan.source, made.error());
    }
    if (plan.depth == Depth::infinity) {
        std::string destination = storage::as_collection(plan.destination);
        auto failures = co_await store.copy_tree(plan.source, destination, plan.source);
        report_failures(report, std::move(failures));
    }
}

// One rename. A destination that a rename cannot replace in one step (either side is a directory) is removed
// first, but only once the rename is known to stay on one device, so a doomed move destroys nothing.
asio::awaitable<void> move_resource(const DavRequest& dav, const Transfer& plan, Report& report)
{
    bool replace = plan.destination_meta.has_value();
    if (replace && (is_directory(plan.source_meta) || is_directory(*plan.destination_meta))) {
        if (plan.source_meta.device != plan.parent_meta.device)
            co_return fail(report, plan.source, std::error_code(EXDEV, std::system_category()));
        if (!co_await remove_tree(dav.store, plan.destination, *plan.destination_meta, report)) co_return;
        replace = false;
    }
    auto renamed = co_await dav.store.rename(plan.source, plan.destination, replace);
    if (!renamed) fail(report, plan.source, renamed.error());
}

}  // namespace

asio::awaitable<DavResult> copy_or_move(DavRequest& dav, bool is_move)
{
    auto plan = co_await plan_transfer(dav, is_move);
    if (!plan) co_return plan.error();

    Report report;
    if (is_move) co_await move_resource(dav, *plan, report);
    else co_await copy_resource(dav, *plan, report);
    if (report.empty()) report.push_back({plan->source, HttpError{plan->destination_meta ? 204 : 201}});
    co_return report_answer(plan->source, report);
}

}  // namespace kovo::webdav
