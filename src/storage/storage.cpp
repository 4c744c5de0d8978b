// The content directory on the local file system. Each call makes its system calls in one trip to the
// blocking pool, unless the kernel's caches answer it at once (metadata, opening, reading); descriptors
// whose close may be slow go back to the pool to be closed.
#include "storage/storage.hpp"

#include "common/blocking.hpp"
#include "storage/cached_calls.hpp"
#include "storage/directory_readers.hpp"
#include "storage/file_handles.hpp"
#include "storage/fs_calls.hpp"
#include "storage/metadata_cache.hpp"
#include "storage/replacement.hpp"
#include "storage/tree_walks.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace kovo::storage {

namespace {

void append_hex(std::string& out, std::uint64_t value)
{
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    out.append(digits, end);
}

// A NUL byte would cut the path short and name another file; an empty path names none.
std::error_code check_path(std::string_view path)
{
    if (path.empty()) return fs::error_of(ENOENT);
    if (path.find('\0') != std::string_view::npos) return fs::error_of(EINVAL);
    return {};
}

// Runs f(file path) on the pool. Callers pass f named (g++ 12 temporaries: see README).
template <class F>
auto at_path(const Storage& store, std::string_view resource_path, F f)
    -> asio::awaitable<std::invoke_result_t<F, const char*>>
{
    auto path = store.file_path(resource_path);
    if (auto bad = check_path(path)) co_return bad;
    auto task = [path = std::move(path), f] { return f(path.c_str()); };
    co_return co_await run_blocking(std::move(task));
}

// As at_path, after asking quick(file path) first: it answers from the kernel's caches on this thread,
// or gives would_block, and only then does f run on the pool.
template <class Quick, class F>
auto cached_at_path(const Storage& store, std::string_view resource_path, Quick quick, F f)
    -> asio::awaitable<std::invoke_result_t<F, const char*>>
{
    auto path = store.file_path(resource_path);
    if (auto bad = check_path(path)) co_return bad;
    if (store.answers_from_caches()) {
        if (auto answer = quick(path.c_str()); answer || !fs::would_block(answer.error())) co_return answer;
    }
    auto task = [path = std::move(path), f] { return f(path.c_str()); };
    co_return co_await run_blocking(std::move(task));
}

// The path the cache knows a resource path by: no "/" at either end.
std::string_view relative(std::string_view resource_path)
{
    while (!resource_path.empty() && resource_path.front() == '/') resource_path.remove_prefix(1);
    while (!resource_path.empty() && resource_path.back() == '/') resource_path.remove_suffix(1);
    return resource_path;
}

}  // namespace

bool append_entity_tag(std::string& out, const Metadata& meta)
{
    if (!meta.mtime || meta.mtime->sec < 0) return false;
    auto micros = static_cast<std::uint64_t>(meta.mtime->sec) * 1000000u +
                  static_cast<std::uint64_t>(meta.mtime->nsec / 1000);
    append_hex(out, meta.inode);
    out += '-';
    if (meta.kind == Kind::file) {
        append_hex(out, meta.size);
        out += '-';
    }
    append_hex(out, micros);
    return true;
}

std::optional<std::string> entity_tag(const Metadata& meta)
{
    std::string tag;
    if (!append_entity_tag(tag, meta)) return std::nullopt;
    return tag;
}

std::string as_collection(std::string path)
{
    if (!path.ends_with('/')) path += '/';
    return path;
}

Storage::Storage(std::string content_dir, std::shared_ptr<VersionStore> versions)
    : root_(std::move(content_dir)), cached_(fs::is_local_tree(root_)), versions_(std::move(versions))
{
    // A tree with a network or user-space file system in it may change where inotify cannot see.
    if (cached_) cache_ = std::make_shared<MetadataCache>(root_);
}

void Storage::forget(std::string_view path) const
{
    if (cache_) cache_->changed(relative(path));
}

std::string Storage::file_path(std::string_view resource_path) const
{
    return fs::file_path(root_, resource_path);
}

std::optional<FsResult<Metadata>> Storage::quick_metadata(std::string_view path, bool* link) const
{
    if (!cached_) return std::nullopt;
    auto rel = relative(path);
    auto ticket = cache_ ? cache_->ticket(rel, false) : std::nullopt;
    auto file = file_path(path);
    if (auto bad = check_path(file)) return bad;
    // The link's own metadata first: what a link points to may change where no watch sees it, so only
    // what is not a link is kept.
    auto meta = fs::stat_cached(file.c_str(), false);
    *link = meta && meta->kind == Kind::symlink;
    if (*link) meta = fs::stat_cached(file.c_str(), true);
    if (!meta && fs::would_block(meta.error())) return std::nullopt;
    if (ticket && !*link) cache_->remember(*ticket, rel, meta);
    return meta;
}

std::optional<FsResult<Metadata>> Storage::try_metadata(std::string_view path) const
{
    if (cache_)
        if (auto known = cache_->metadata(relative(path))) return known;
    bool link = false;
    return quick_metadata(path, &link);
}

asio::awaitable<FsResult<Metadata>> Storage::metadata(std::string_view path) const
{
    if (auto quick = try_metadata(path)) co_return std::move(*quick);
    auto rel = relative(path);
    auto ticket = cache_ ? cache_->ticket(rel, false) : std::nullopt;
    bool link = false;
    auto task = [link = &link](const char* p) {
        auto meta = fs::stat_at(AT_FDCWD, p, AT_SYMLINK_NOFOLLOW);
        if (!meta || meta->kind != Kind::symlink) return meta;
        *link = true;
        return fs::stat_at(AT_FDCWD, p, 0);
    };
    auto meta = co_await at_path(*this, path, std::move(task));
    if (ticket && !link) cache_->remember(*ticket, rel, meta);
    co_return meta;
}

asio::awaitable<FsResult<Metadata>> Storage::link_metadata(std::string_view path) const
{
    auto quick = [](const char* p) { return fs::stat_cached(p, false); };
    auto task = [](const char* p) { return fs::stat_at(AT_FDCWD, p, AT_SYMLINK_NOFOLLOW); };
    co_return co_await cached_at_path(*this, path, std::move(quick), std::move(task));
}

asio::awaitable<FsResult<std::unique_ptr<DirectoryReader>>> Storage::open_directory(std::string_view path) const
{
    auto rel = relative(path);
    // A kept listing, brought up to date name by name; a few tries while other changes come in.
    for (int tries = 0; cache_ && tries < 3; ++tries) {
        auto kept = cache_->listing(rel);
        if (kept && !kept->stale.empty()) {
            auto answers = co_await fs::stat_members(file_path(path), kept->stale);
            kept = cache_->refresh(kept->ticket, answers);
            if (!kept) continue;
        }
        if (!kept) break;
        co_return fs::kept_reader(std::move(kept->state));
    }
    std::shared_ptr<fs::ListingRecorder> recorder;
    if (auto ticket = cache_ ? cache_->ticket(rel, true) : std::nullopt)
        recorder = std::make_shared<fs::ListingRecorder>(fs::ListingRecorder{cache_, std::move(*ticket), {}});
    auto task = [recorder](const char* p) -> FsResult<std::unique_ptr<DirectoryReader>> {
        fs::Fd fd(::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return fs::last_error();
        DIR* dir = ::fdopendir(fd.get());
        if (!dir) return fs::last_error();
        fd.release();
        auto own = recorder ? std::make_unique<fs::ListingRecorder>(std::move(*recorder)) : nullptr;
        return fs::disk_reader(dir, std::move(own));
    };
    co_return co_await at_path(*this, path, std::move(task));
}

asio::awaitable<FsResult<std::unique_ptr<ReadFile>>> Storage::open_read(std::string_view path) const
{
    // Opening a pipe would wait for a writer, holding a thread; regular files ignore O_NONBLOCK.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    auto quick = [](const char* p) -> FsResult<std::unique_ptr<ReadFile>> {
        auto fd = fs::open_cached(p, flags);
        if (!fd) return fd.error();
        return std::unique_ptr<ReadFile>(
            fs::read_file(std::make_shared<fs::ReadDescriptor>(std::move(*fd), true, false)));
    };
    auto task = [cached = cached_](const char* p) -> FsResult<std::unique_ptr<ReadFile>> {
        fs::Fd fd(::open(p, flags));
        if (!fd) return fs::last_error();
        return std::unique_ptr<ReadFile>(
            fs::read_file(std::make_shared<fs::ReadDescriptor>(std::move(fd), cached, false)));
    };
    co_return co_await cached_at_path(*this, path, std::move(quick), std::move(task));
}

// Opening a pipe would wait for a writer, holding a thread; regular files ignore O_NONBLOCK.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::optional<FsResult<OpenedFile>> Storage::try_open_file(std::string_view path) const
{
    if (!cached_) return std::nullopt;
    auto rel = relative(path);
    std::optional<FsResult<Metadata>> meta;
    bool link = false;  // what the cache knows is never a link
    if (cache_)
        if (auto known = cache_->file(rel)) {
            if (known->open) return OpenedFile{*known->meta, fs::read_file(std::move(known->open))};
            meta = std::move(known->meta);
        }
    if (!meta) meta = quick_metadata(path, &link);
    if (!meta) return std::nullopt;
    if (!*meta) return meta->error();
    if ((*meta)->kind != Kind::file) return OpenedFile{**meta, nullptr};
    // Taken before opening: the descriptor is kept only when its name did not change meanwhile.
    auto ticket = cache_ && !link ? cache_->ticket(rel, false) : std::nullopt;
    auto file = file_path(path);
    if (auto bad = check_path(file)) return bad;
    auto fd = fs::open_cached(file.c_str(), read_flags);
    if (!fd && fs::would_block(fd.error())) return std::nullopt;
    if (!fd) return fd.error();
    auto opened_meta = fs::stat_at(fd->get(), "", AT_EMPTY_PATH);
    if (!opened_meta) return opened_meta.error();
    if (opened_meta->kind != Kind::file) return OpenedFile{*opened_meta, nullptr};
    auto open = std::make_shared<fs::ReadDescriptor>(std::move(*fd), true, opened_meta->links > 0);
    if (ticket && opened_meta->links > 0) cache_->remember_open(*ticket, rel, *opened_meta, open);
    return OpenedFile{*opened_meta, fs::read_file(std::move(open))};
}

asio::awaitable<FsResult<OpenedFile>> Storage::open_file(std::string_view path) const
{
    if (auto quick = try_open_file(path)) co_return std::move(*quick);
    auto meta = co_await metadata(path);
    if (!meta) co_return meta.error();
    if (meta->kind != Kind::file) co_return OpenedFile{*meta, nullptr};
    auto task = [cached = cached_](const char* p) -> FsResult<OpenedFile> {
        fs::Fd fd(::open(p, read_flags));
        if (!fd) return fs::last_error();
        return fs::opened_file(std::move(fd), cached);
    };
    co_return co_await at_path(*this, path, std::move(task));
}

asio::awaitable<FsResult<std::unique_ptr<WriteFile>>> Storage::open_write(std::string_view path,
                                                                          WriteOptions options) const
{
    fs::ChangeNotice notice{cache_, std::string(relative(path))};
    auto task = [options, notice, keep_old = keep_old(path, options.cause, !options.whole)](const char* p) {
        return options.whole ? fs::open_replacing(p, options, notice, keep_old)
                             : fs::open_in_place(p, options, notice, keep_old);
    };
    auto file = co_await at_path(*this, path, std::move(task));
    if (!options.whole) forget(path);  // it may have been created
    co_return file;
}

asio::awaitable<FsResult<WrittenFile>> Storage::write_whole(std::string_view path, std::string_view data,
                                                            WriteOptions options) const
{
    auto task = [data, options, keep_old = keep_old(path, options.cause)](const char* p) {
        return fs::replace_whole(p, data, options, keep_old);
    };
    auto written = co_await at_path(*this, path, std::move(task));
    forget(path);
    co_return written;
}

asio::awaitable<FsResult<Done>> Storage::make_directory(std::string_view path) const
{
    auto task = [](const char* p) { return fs::made(fs::Call::make_directory, [p] { return ::mkdir(p, 0700); }); };
    auto done = co_await at_path(*this, path, std::move(task));
    forget(path);
    co_return done;
}

asio::awaitable<FsResult<Done>> Storage::remove_file(std::string_view path) const
{
    auto task = [keep_old = keep_old(path, Cause::remove)](const char* p) -> FsResult<Done> {
        auto unlink = [p] { return fs::injected(fs::Call::remove) ? -1 : ::unlink(p); };
        if (keep_old.around(AT_FDCWD, p, unlink) != 0) return fs::last_error();
        return Done{};
    };
    auto done = co_await at_path(*this, path, std::move(task));
    forget(path);
    co_return done;
}

asio::awaitable<FsResult<Done>> Storage::remove_directory(std::string_view path) const
{
    auto task = [](const char* p) { return fs::made(fs::Call::remove, [p] { return ::rmdir(p); }); };
    auto done = co_await at_path(*this, path, std::move(task));
    forget(path);
    co_return done;
}

asio::awaitable<FsResult<Done>> Storage::rename(std::string_view from, std::string_view to, bool replace) const
{
    auto destination = file_path(to);
    if (auto bad = check_path(destination)) co_return bad;
    auto task = [destination, replace, keep_old = keep_old(to, Cause::move)](const char* source) -> FsResult<Done> {
        auto call = [&] {
            if (fs::injected(fs::Call::rename)) return -1;
            if (replace) return ::rename(source, destination.c_str());
            return ::renameat2(AT_FDCWD, source, AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
        };
        // What a replacing rename drops is kept first.
        if ((replace ? keep_old.around(AT_FDCWD, destination.c_str(), call) : call()) != 0) return fs::last_error();
        return Done{};
    };
    auto done = co_await at_path(*this, from, std::move(task));
    forget(from);
    forget(to);
    co_return done;
}

asio::awaitable<FsResult<Done>> Storage::copy_file(std::string_view from, std::string_view to) const
{
    auto destination = file_path(to);
    if (auto bad = check_path(destination)) co_return bad;
    auto task = [destination, keep_old = keep_old(to, Cause::webdav)](const char* source) {
        return fs::copy_regular_file(source, destination, keep_old);
    };
    auto done = co_await at_path(*this, from, std::move(task));
    forget(to);
    co_return done;
}

asio::awaitable<FsResult<WrittenFile>> Storage::write_copy(std::string source, std::string_view path,
                                                           WriteOptions options) const
{
    auto task = [source = std::move(source), options, keep_old = keep_old(path, options.cause)](
                    const char* p) -> FsResult<WrittenFile> {
        auto from = fs::open_copy_source(AT_FDCWD, source.c_str());
        if (!from) return from.error();
        auto copy = fs::open_replacement(p, options);
        if (!copy) return copy.error();
        copy->keep_old = keep_old;
        // A new file gets the version's mode; an existing one keeps its own.
        auto done = copy->existed ? fs::copy_contents(from->fd.get(), copy->file.get()) : fs::copy_into(*from, copy->file.get());
        if (done) done = fs::commit_replacement(*copy, options.exclusive, options.check_again ? options.check : nullptr);
        else fs::discard_replacement(*copy);
        if (!done) return done.error();
        auto meta = fs::stat_at(copy->file.get(), "", AT_EMPTY_PATH);
        if (!meta) return meta.error();
        return WrittenFile{!copy->existed, *meta};
    };
    auto written = co_await at_path(*this, path, std::move(task));
    forget(path);
    co_return written;
}

asio::awaitable<TreeRemoval> Storage::remove_tree(std::string_view path, bool directory) const
{
    auto task = [this, path = std::string(path), directory] {
        TreeRemoval removal;
        removal.removed = fs::TreeWalk{root_, removal.failures, versions_}.remove(path, directory);
        return removal;
    };
    auto removal = co_await run_blocking(std::move(task));
    forget(path);
    co_return removal;
}

asio::awaitable<std::vector<TreeFailure>> Storage::copy_tree(std::string_view from, std::string_view to,
                                                             std::string_view report_as) const
{
    auto task = [this, from = std::string(from), to = std::string(to), report_as = std::string(report_as)] {
        std::vector<TreeFailure> failures;
        fs::TreeWalk{root_, failures, nullptr}.copy_members(from, to, report_as);
        // Not a flush per file: a tree copy makes many files and replaces none, and one syncfs puts them
        // all on the device in one flush where syncing each would cost a flush apiece. It also flushes
        // what others wrote to that file system, which costs time but loses nothing.
        fs::Fd dir(::open(file_path(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        bool synced = dir && !fs::injected(fs::Call::sync) && ::syncfs(dir.get()) == 0;
        if (!synced) failures.push_back({to, fs::last_error()});
        return failures;
    };
    auto failures = co_await run_blocking(std::move(task));
    forget(to);
    co_return failures;
}

}  // namespace kovo::storage
