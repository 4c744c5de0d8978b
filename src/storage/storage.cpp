// The content directory on the local file system. Each call makes its system calls in one trip to the
// blocking pool, unless the kernel's caches answer it at once (metadata, opening, reading); descriptors
// whose close may be slow go back to the pool to be closed.
#include "storage/storage.hpp"

#include "common/blocking.hpp"
#include "storage/cached_calls.hpp"
#include "storage/fs_calls.hpp"
#include "storage/metadata_cache.hpp"
#include "storage/replacement.hpp"
#include "storage/tree_walks.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// A listing read from the disk, kept once it was read to the end with nothing changed meanwhile.
struct ListingRecorder {
    std::shared_ptr<MetadataCache> cache;
    MetadataCache::Ticket ticket;
    Listing entries;
};

// A system call that returns 0 or -1, made unless a test chose it to fail.
template <class F>
FsResult<Done> made(fs::Call kind, F call)
{
    if (fs::injected(kind) || call() != 0) return fs::last_error();
    return Done{};
}

// Runs f(0) .. f(n-1) side by side on the pool and resumes the caller once all have returned.
template <class F>
asio::awaitable<void> all_on_pool(std::size_t n, F f)
{
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [n](auto waiting, F f) {
            struct Shared {
                decltype(waiting) handler;
                F f;
                std::atomic<std::size_t> left;
            };
            auto shared = std::shared_ptr<Shared>(new Shared{std::move(waiting), std::move(f), n});
            if (n == 0) {
                auto ex = asio::get_associated_executor(shared->handler);
                asio::post(ex, [shared] { std::move(shared->handler)(); });
            }
            for (std::size_t i = 0; i < n; ++i)
                post_blocking([shared, i] {
                    shared->f(i);
                    if (shared->left.fetch_sub(1) != 1) return;
                    auto ex = asio::get_associated_executor(shared->handler);
                    asio::post(ex, [shared] { std::move(shared->handler)(); });
                });
        },
        asio::use_awaitable, std::move(f));
}

// Names per statx task: a batch of a large directory is looked up by several pool threads at once.
constexpr std::size_t stat_chunk = 128;

class PosixDirectoryReader final : public DirectoryReader {
public:
    PosixDirectoryReader(DIR* dir, std::unique_ptr<ListingRecorder> recorder)
        : dir_(dir), recorder_(std::move(recorder)) {}
    ~PosixDirectoryReader() override
    {
        post_blocking([dir = dir_] { ::closedir(dir); });
    }

    asio::awaitable<FsResult<std::vector<DirEntry>>> next(std::size_t max) override
    {
        auto names = co_await run_blocking([this, max] { return read_names(max); });
        if (!names) {
            recorder_.reset();
            co_return names.error();
        }
        std::vector<std::optional<Metadata>> found(names->size());
        auto stat_chunk_of = [this, &names, &found](std::size_t chunk) {
            std::size_t end = std::min(names->size(), (chunk + 1) * stat_chunk);
            for (std::size_t i = chunk * stat_chunk; i < end; ++i)
                if (auto meta = fs::stat_at(::dirfd(dir_), (*names)[i].c_str(), AT_SYMLINK_NOFOLLOW)) found[i] = *meta;
        };
        co_await all_on_pool((names->size() + stat_chunk - 1) / stat_chunk, stat_chunk_of);
        std::vector<DirEntry> entries;
        entries.reserve(names->size());
        for (std::size_t i = 0; i < names->size(); ++i)  // a name without metadata was removed since it was listed
            if (found[i]) entries.push_back(DirEntry{std::move((*names)[i]), *found[i]});
        record(entries, names->size() < max);
        co_return entries;
    }

private:
    FsResult<std::vector<std::string>> read_names(std::size_t max)
    {
        std::vector<std::string> names;
        while (names.size() < max) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry && errno != 0) return fs::last_error();
            if (!entry) break;
            std::string_view name = entry->d_name;
            if (name == "." || name == ".." || fs::is_temp_name(name)) continue;
            names.emplace_back(name);
        }
        return names;
    }

    void record(const std::vector<DirEntry>& entries, bool at_end)
    {
        if (!recorder_) return;
        recorder_->entries.insert(recorder_->entries.end(), entries.begin(), entries.end());
        if (recorder_->entries.size() > MetadataCache::max_listing) {
            recorder_.reset();
        } else if (at_end) {
            recorder_->cache->remember_listing(recorder_->ticket, std::move(recorder_->entries));
            recorder_.reset();
        }
    }

    DIR* dir_;
    std::unique_ptr<ListingRecorder> recorder_;  // none when the listing is not to be kept
};

// A listing the cache kept, handed out in batches without a trip to the pool.
class KeptDirectoryReader final : public DirectoryReader {
public:
    KeptDirectoryReader(std::shared_ptr<MetadataCache> cache, MetadataCache::KeptListing kept)
        : cache_(std::move(cache)), listing_(std::move(kept.entries)), ticket_(std::move(kept.ticket)) {}

    bool keeps_derived() const override { return true; }
    std::shared_ptr<const std::string> derived(std::string_view key) const override
    {
        return cache_->derived(ticket_, key);
    }
    void keep_derived(std::string key, std::string text) override
    {
        cache_->keep_derived(ticket_, std::move(key), std::move(text));
    }

    std::shared_ptr<const std::string> text_per_entry(std::string key, const FormatEntry& format) override
    {
        const KeptEntries& entries = *listing_;
        auto old = cache_->entry_texts(ticket_, key);
        auto still_true = [&old, &entries](std::size_t i) {
            return old && i < old->ends.size() && entries[i].stamp <= old->made;
        };
        bool unchanged = old && old->ends.size() == entries.size();
        for (std::size_t i = 0; unchanged && i < entries.size(); ++i) unchanged = still_true(i);
        if (unchanged) return std::shared_ptr<const std::string>(old, &old->text);
        EntryTexts made;
        made.text.reserve(old ? old->text.size() + old->text.size() / 16 : 0);
        made.ends.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size();) {
            if (!still_true(i)) {
                if (!entries[i].gone) format(entries[i].entry, made.text);
                made.ends.push_back(made.text.size());
                ++i;
                continue;
            }
            // A run of entries still as described: their text in one copy.
            std::size_t first = i, begin = i ? old->ends[i - 1] : 0, offset = made.text.size() - begin;
            while (i < entries.size() && still_true(i)) ++i;
            made.text.append(old->text, begin, old->ends[i - 1] - begin);
            for (std::size_t j = first; j < i; ++j) made.ends.push_back(old->ends[j] + offset);
        }
        auto kept = cache_->keep_entry_texts(ticket_, std::move(key), std::move(made));
        return std::shared_ptr<const std::string>(kept, &kept->text);
    }

    asio::awaitable<FsResult<std::vector<DirEntry>>> next(std::size_t max) override
    {
        std::vector<DirEntry> entries;
        for (; next_ < listing_->size() && entries.size() < max; ++next_)
            if (!(*listing_)[next_].gone) entries.push_back((*listing_)[next_].entry);
        co_return entries;
    }

private:
    std::shared_ptr<MetadataCache> cache_;
    std::shared_ptr<const KeptEntries> listing_;
    MetadataCache::Ticket ticket_;
    std::size_t next_ = 0;
};

// Reads at its own offset, so that one descriptor may serve several transfers at once.
class PosixReadFile final : public ReadFile {
public:
    explicit PosixReadFile(std::shared_ptr<const fs::ReadDescriptor> open) : open_(std::move(open)) {}

    // What the page cache holds is copied here; only the rest is read on the pool.
    asio::awaitable<FsResult<std::size_t>> read(char* buf, std::size_t n) override
    {
        if (!open_->local) co_return co_await read_blocking(buf, n);
        auto cached = fs::read_cached(descriptor(), buf, n, position_);
        if (!cached) co_return cached.error();
        position_ += cached->bytes;
        if (!cached->stalled) co_return cached->bytes;
        auto rest = co_await read_blocking(buf + cached->bytes, n - cached->bytes);
        if (!rest) co_return rest;
        co_return cached->bytes + *rest;
    }

    asio::awaitable<FsResult<Done>> seek(std::uint64_t offset) override
    {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) co_return fs::error_of(EINVAL);
        position_ = offset;
        co_return Done{};
    }

    // An open file's metadata is in memory on a local file system; others may ask their server.
    asio::awaitable<FsResult<Metadata>> metadata() override
    {
        auto task = [fd = descriptor()] { return fs::stat_at(fd, "", AT_EMPTY_PATH); };
        if (open_->local) co_return task();
        co_return co_await run_blocking(std::move(task));
    }

    int descriptor() const override { return open_->fd.get(); }

private:
    asio::awaitable<FsResult<std::size_t>> read_blocking(char* buf, std::size_t n)
    {
        auto got = co_await run_blocking([fd = descriptor(), buf, n, at = position_]() -> FsResult<std::size_t> {
            constexpr std::size_t per_call = 16384;
            if (at > static_cast<std::uint64_t>(INT64_MAX) - n) return fs::error_of(EINVAL);
            std::size_t done = 0;
            while (done < n) {
                std::size_t want = std::min(n - done, per_call);
                ssize_t got = fs::injected(fs::Call::read) ? -1 : ::pread(fd, buf + done, want, static_cast<off_t>(at + done));
                if (got == 0) break;
                if (got > 0) done += static_cast<std::size_t>(got);
                else if (errno != EINTR) return fs::last_error();
            }
            return done;
        });
        if (got) position_ += *got;
        co_return got;
    }

    std::shared_ptr<const fs::ReadDescriptor> open_;  // shared with the cache and with reads ahead
    std::uint64_t position_ = 0;
};

// Opened for reading: the open file's metadata decides whether it is read.
FsResult<OpenedFile> opened_file(fs::Fd fd, bool cached)
{
    auto meta = fs::stat_at(fd.get(), "", AT_EMPTY_PATH);
    if (!meta) return meta.error();
    OpenedFile opened{*meta, nullptr};
    if (meta->kind == Kind::file)
        opened.file = std::make_unique<PosixReadFile>(std::make_shared<fs::ReadDescriptor>(std::move(fd), cached, meta->links > 0));
    return opened;
}

// What a write file tells the cache once its change is made; nothing without a cache.
struct ChangeNotice {
    std::shared_ptr<MetadataCache> cache;
    std::string path;
    void operator()() const
    {
        if (cache) cache->changed(path);
    }
};

// A partial write: the file itself, changed in place.
class InPlaceWriteFile final : public WriteFile {
public:
    InPlaceWriteFile(fs::Fd fd, ChangeNotice notice) : fd_(std::move(fd)), notice_(std::move(notice)) {}
    ~InPlaceWriteFile() override { fs::close_on_pool(std::move(fd_)); }

    asio::awaitable<FsResult<Done>> write(std::string_view data) override
    {
        co_return co_await run_blocking([fd = fd_.get(), data] { return fs::write_all(fd, data); });
    }

    asio::awaitable<FsResult<Done>> commit() override
    {
        auto task = [fd = fd_.get()] { return made(fs::Call::sync, [fd] { return ::fdatasync(fd); }); };
        auto done = co_await run_blocking(std::move(task));
        notice_();
        co_return done;
    }

private:
    fs::Fd fd_;
    ChangeNotice notice_;
};

// A whole-file write: the new version stays out of sight until commit().
class ReplacingWriteFile final : public WriteFile {
public:
    ReplacingWriteFile(fs::Replacement replacement, bool exclusive, ChangeNotice notice)
        : replacement_(std::make_shared<fs::Replacement>(std::move(replacement))), exclusive_(exclusive),
          notice_(std::move(notice)) {}

    // Dropped unsettled (its connection gone): discarded on the pool, as closing may be slow.
    ~ReplacingWriteFile() override
    {
        if (!settled_)
            post_blocking([replacement = std::move(replacement_)] { fs::discard_replacement(*replacement); });
    }

    asio::awaitable<FsResult<Done>> write(std::string_view data) override
    {
        if (settled_) co_return fs::error_of(EBADF);
        co_return co_await run_blocking(
            [fd = replacement_->file.get(), data] { return fs::write_all(fd, data); });
    }

    asio::awaitable<FsResult<Done>> commit() override
    {
        if (settled_) co_return fs::error_of(EBADF);
        auto task = [replacement = replacement_, exclusive = exclusive_] {  // named, as at_path says
            auto done = fs::commit_replacement(*replacement, exclusive);
            if (!done) release(*replacement);
            return done;
        };
        auto done = co_await run_blocking(std::move(task));
        settled_ = true;
        notice_();
        co_return done;
    }

    asio::awaitable<void> abandon() override
    {
        if (settled_) co_return;
        settled_ = true;
        auto task = [replacement = replacement_] {  // named, as at_path says
            release(*replacement);
            return Done{};
        };
        co_await run_blocking(std::move(task));
    }

private:
    // An unnamed file's space is freed when its descriptor closes.
    static void release(fs::Replacement& replacement)
    {
        fs::discard_replacement(replacement);
        replacement.file = fs::Fd();
    }

    std::shared_ptr<fs::Replacement> replacement_;  // shared with the pool task that closes it
    bool exclusive_;
    ChangeNotice notice_;
    bool settled_ = false;  // committed, failed to commit, or abandoned: nothing is left to let go of
};

FsResult<std::unique_ptr<WriteFile>> open_in_place(const char* path, const WriteOptions& options,
                                                   ChangeNotice notice, const KeepOld& keep_old)
{
    keep_old(AT_FDCWD, path);
    // O_NONBLOCK: a pipe without a reader fails at once (ENXIO) instead of holding the thread.
    int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | (options.create ? O_CREAT : 0) |
                (options.exclusive ? O_EXCL : 0);
    fs::Fd fd(::open(path, flags, 0600));
    if (!fd) return fs::last_error();
    if (options.offset > static_cast<std::uint64_t>(INT64_MAX)) return fs::error_of(EINVAL);
    if (::lseek(fd.get(), static_cast<off_t>(options.offset), SEEK_SET) < 0) return fs::last_error();
    return std::unique_ptr<WriteFile>(std::make_unique<InPlaceWriteFile>(std::move(fd), std::move(notice)));
}

FsResult<std::unique_ptr<WriteFile>> open_replacing(const char* path, const WriteOptions& options,
                                                    ChangeNotice notice, KeepOld keep_old)
{
    auto replacement = fs::open_replacement(path, options);
    if (!replacement) return replacement.error();
    replacement->keep_old = std::move(keep_old);
    return std::unique_ptr<WriteFile>(
        std::make_unique<ReplacingWriteFile>(std::move(*replacement), options.exclusive, std::move(notice)));
}

// The copy is made beside the destination and renamed over it only once complete.
FsResult<Done> copy_regular_file(const char* from, const std::string& to, KeepOld keep_old)
{
    // As in open_read: a pipe must not hold the thread.
    fs::Fd source(::open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source) return fs::last_error();
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return fs::last_error();
    if (S_ISDIR(st.st_mode)) return fs::error_of(EISDIR);
    if (!S_ISREG(st.st_mode)) return fs::error_of(EINVAL);
    auto copy = fs::open_replacement(to, WriteOptions{});
    if (!copy) return copy.error();
    copy->keep_old = std::move(keep_old);
    FsResult<Done> done = Done{};
    if (::fchmod(copy->file.get(), st.st_mode & 0777) != 0) done = fs::last_error();
    if (done) done = fs::copy_contents(source.get(), copy->file.get());
    if (done) return fs::commit_replacement(*copy, false);
    fs::discard_replacement(*copy);
    return done;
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

Storage::Storage(std::string content_dir, Keeping keeping)
    : root_(std::move(content_dir)), cached_(fs::is_local_tree(root_)), keeping_(std::move(keeping))
{
    // A tree with a network or user-space file system in it may change where inotify cannot see.
    if (cached_) cache_ = MetadataCache::shared(root_);
}

void Storage::forget(std::string_view path) const
{
    if (cache_) cache_->changed(relative(path));
}

std::string Storage::file_path(std::string_view resource_path) const
{
    // An empty content directory names no file; joined with "/" it would become the file-system root.
    if (root_.empty()) return root_;
    while (!resource_path.empty() && resource_path.front() == '/') resource_path.remove_prefix(1);
    while (!resource_path.empty() && resource_path.back() == '/') resource_path.remove_suffix(1);
    if (resource_path.empty()) return root_;
    return root_ + "/" + std::string(resource_path);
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

namespace {

// The link metadata of members a kept listing must ask about again: through the kernel's caches here,
// the rest in one trip to the pool.
asio::awaitable<std::vector<FsResult<Metadata>>> stat_members(const Storage& store, std::string_view dir,
                                                              const std::vector<std::string>& names)
{
    std::vector<FsResult<Metadata>> answers;
    answers.reserve(names.size());
    std::vector<std::size_t> blocked;
    std::string base = store.file_path(dir) + "/";
    for (const std::string& name : names) {
        answers.push_back(fs::stat_cached((base + name).c_str(), false));
        if (!answers.back() && fs::would_block(answers.back().error())) blocked.push_back(answers.size() - 1);
    }
    if (blocked.empty()) co_return answers;
    auto task = [&] {
        for (std::size_t i : blocked) answers[i] = fs::stat_at(AT_FDCWD, (base + names[i]).c_str(), AT_SYMLINK_NOFOLLOW);
    };
    co_await all_on_pool(1, [&task](std::size_t) { task(); });
    co_return answers;
}

}  // namespace

asio::awaitable<FsResult<std::unique_ptr<DirectoryReader>>> Storage::open_directory(std::string_view path) const
{
    auto rel = relative(path);
    // A kept listing, brought up to date name by name; a few tries while other changes come in.
    for (int tries = 0; cache_ && tries < 3; ++tries) {
        auto kept = cache_->listing(rel);
        if (kept && !kept->stale.empty()) {
            auto answers = co_await stat_members(*this, path, kept->stale);
            kept = cache_->refresh(kept->ticket, answers);
            if (!kept) continue;
        }
        if (!kept) break;
        co_return std::unique_ptr<DirectoryReader>(std::make_unique<KeptDirectoryReader>(cache_, std::move(*kept)));
    }
    std::shared_ptr<ListingRecorder> recorder;
    if (auto ticket = cache_ ? cache_->ticket(rel, true) : std::nullopt)
        recorder = std::make_shared<ListingRecorder>(ListingRecorder{cache_, std::move(*ticket), {}});
    auto task = [recorder](const char* p) -> FsResult<std::unique_ptr<DirectoryReader>> {
        fs::Fd fd(::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return fs::last_error();
        DIR* dir = ::fdopendir(fd.get());
        if (!dir) return fs::last_error();
        fd.release();
        auto own = recorder ? std::make_unique<ListingRecorder>(std::move(*recorder)) : nullptr;
        return std::unique_ptr<DirectoryReader>(std::make_unique<PosixDirectoryReader>(dir, std::move(own)));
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
            std::make_unique<PosixReadFile>(std::make_shared<fs::ReadDescriptor>(std::move(*fd), true, false)));
    };
    auto task = [cached = cached_](const char* p) -> FsResult<std::unique_ptr<ReadFile>> {
        fs::Fd fd(::open(p, flags));
        if (!fd) return fs::last_error();
        return std::unique_ptr<ReadFile>(
            std::make_unique<PosixReadFile>(std::make_shared<fs::ReadDescriptor>(std::move(fd), cached, false)));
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
            if (known->open) return OpenedFile{*known->meta, std::make_unique<PosixReadFile>(std::move(known->open))};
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
    return OpenedFile{*opened_meta, std::make_unique<PosixReadFile>(std::move(open))};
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
        return opened_file(std::move(fd), cached);
    };
    co_return co_await at_path(*this, path, std::move(task));
}

asio::awaitable<FsResult<std::unique_ptr<WriteFile>>> Storage::open_write(std::string_view path,
                                                                          WriteOptions options) const
{
    ChangeNotice notice{cache_, std::string(relative(path))};
    auto task = [options, notice, keep_old = keep_old(path, keeping_.writes, !options.whole)](const char* p) {
        return options.whole ? open_replacing(p, options, notice, keep_old) : open_in_place(p, options, notice, keep_old);
    };
    auto file = co_await at_path(*this, path, std::move(task));
    if (!options.whole) forget(path);  // it may have been created
    co_return file;
}

asio::awaitable<FsResult<WrittenFile>> Storage::write_whole(std::string_view path, std::string_view data,
                                                            WriteOptions options) const
{
    auto task = [data, options, keep_old = keep_old(path, keeping_.writes)](const char* p) {
        return fs::replace_whole(p, data, options, keep_old);
    };
    auto written = co_await at_path(*this, path, std::move(task));
    forget(path);
    co_return written;
}

asio::awaitable<FsResult<Done>> Storage::make_directory(std::string_view path) const
{
    auto task = [](const char* p) { return made(fs::Call::make_directory, [p] { return ::mkdir(p, 0700); }); };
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
    auto task = [](const char* p) { return made(fs::Call::remove, [p] { return ::rmdir(p); }); };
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
    auto task = [destination, keep_old = keep_old(to, keeping_.writes)](const char* source) {
        return copy_regular_file(source, destination, keep_old);
    };
    auto done = co_await at_path(*this, from, std::move(task));
    forget(to);
    co_return done;
}

asio::awaitable<FsResult<WrittenFile>> Storage::write_copy(std::string source, std::string_view path,
                                                           WriteOptions options) const
{
    auto task = [source = std::move(source), options, keep_old = keep_old(path, keeping_.writes)](
                    const char* p) -> FsResult<WrittenFile> {
        fs::Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (!from) return fs::last_error();
        struct stat st {};
        if (::fstat(from.get(), &st) != 0) return fs::last_error();
        if (!S_ISREG(st.st_mode)) return fs::error_of(EINVAL);
        auto copy = fs::open_replacement(p, options);
        if (!copy) return copy.error();
        copy->keep_old = keep_old;
        FsResult<Done> done = Done{};
        if (!copy->existed && ::fchmod(copy->file.get(), st.st_mode & 0777) != 0) done = fs::last_error();
        if (done) done = fs::copy_contents(from.get(), copy->file.get());
        if (done) done = fs::commit_replacement(*copy, options.exclusive);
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
        removal.removed = fs::TreeWalk{*this, removal.failures}.remove(path, directory);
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
        fs::TreeWalk{*this, failures}.copy_members(from, to, report_as);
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
