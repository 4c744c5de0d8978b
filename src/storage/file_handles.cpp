// Open files: reads through the page cache first, writes in place or beside the file.
#include "storage/file_handles.hpp"

#include "common/blocking.hpp"
#include "storage/cached_calls.hpp"
#include "storage/file_pages.hpp"
#include "storage/replacement.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::storage::fs {

namespace {

// Reads at its own offset, so that one descriptor may serve several transfers at once.
class PosixReadFile final : public ReadFile {
public:
    explicit PosixReadFile(std::shared_ptr<const ReadDescriptor> open) : open_(std::move(open)), pages_(descriptor()) {}

    // What the page cache holds is copied here; only the rest is read on the pool.
    asio::awaitable<FsResult<std::size_t>> read(char* buf, std::size_t n) override
    {
        if (!open_->local) co_return co_await read_blocking(buf, n);
        auto cached = read_cached(descriptor(), buf, n, position_);
        if (!cached) co_return cached.error();
        position_ += cached->bytes;
        if (!cached->stalled) co_return cached->bytes;
        auto rest = co_await read_blocking(buf + cached->bytes, n - cached->bytes);
        if (!rest) co_return rest;
        co_return cached->bytes + *rest;
    }

    asio::awaitable<FsResult<Done>> seek(std::uint64_t offset) override
    {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) co_return error_of(EINVAL);
        position_ = offset;
        co_return Done{};
    }

    // An open file's metadata is in memory on a local file system; others may ask their server.
    asio::awaitable<FsResult<Metadata>> metadata() override
    {
        auto task = [fd = descriptor()] { return stat_at(fd, "", AT_EMPTY_PATH); };
        if (open_->local) co_return task();
        co_return co_await run_blocking(std::move(task));
    }

    int descriptor() const override { return open_->fd.get(); }
    std::optional<FileSpan> span(std::uint64_t offset, std::uint64_t length) const override
    {
        return FileSpan{descriptor(), offset, length, &pages_};
    }

private:
    asio::awaitable<FsResult<std::size_t>> read_blocking(char* buf, std::size_t n)
    {
        auto got = co_await run_blocking([fd = descriptor(), buf, n, at = position_]() -> FsResult<std::size_t> {
            constexpr std::size_t per_call = 16384;
            if (at > static_cast<std::uint64_t>(INT64_MAX) - n) return error_of(EINVAL);
            std::size_t done = 0;
            while (done < n) {
                std::size_t want = std::min(n - done, per_call);
                ssize_t got = injected(Call::read) ? -1 : ::pread(fd, buf + done, want, static_cast<off_t>(at + done));
                if (got == 0) break;
                if (got > 0) done += static_cast<std::size_t>(got);
                else if (errno != EINTR) return last_error();
            }
            return done;
        });
        if (got) position_ += *got;
        co_return got;
    }

    std::shared_ptr<const ReadDescriptor> open_;  // shared with the cache and with reads ahead
    DescriptorPages pages_;
    std::uint64_t position_ = 0;
};

// A partial write: the file itself, changed in place.
class InPlaceWriteFile final : public WriteFile {
public:
    InPlaceWriteFile(Fd fd, ChangeNotice notice) : fd_(std::move(fd)), notice_(std::move(notice)) {}
    ~InPlaceWriteFile() override { close_on_pool(std::move(fd_)); }

    asio::awaitable<FsResult<Done>> write(std::string_view data) override
    {
        co_return co_await run_blocking([fd = fd_.get(), data] { return write_all(fd, data); });
    }

    asio::awaitable<FsResult<Done>> commit() override
    {
        auto task = [fd = fd_.get()] { return made(Call::sync, [fd] { return ::fdatasync(fd); }); };
        auto done = co_await run_blocking(std::move(task));
        notice_();
        co_return done;
    }

private:
    Fd fd_;
    ChangeNotice notice_;
};

// A whole-file write: the new version stays out of sight until commit().
class ReplacingWriteFile final : public WriteFile {
public:
    ReplacingWriteFile(Replacement replacement, const WriteOptions& options, ChangeNotice notice)
        : replacement_(std::make_shared<Replacement>(std::move(replacement))), exclusive_(options.exclusive),
          check_(options.check_again ? options.check : nullptr), notice_(std::move(notice)) {}

    // Dropped unsettled (its connection gone): discarded on the pool, as closing may be slow.
    ~ReplacingWriteFile() override
    {
        if (!settled_)
            post_blocking([replacement = std::move(replacement_)] { discard_replacement(*replacement); });
    }

    asio::awaitable<FsResult<Done>> write(std::string_view data) override
    {
        if (settled_) co_return error_of(EBADF);
        co_return co_await run_blocking(
            [fd = replacement_->file.get(), data] { return write_all(fd, data); });
    }

    asio::awaitable<FsResult<Done>> commit() override
    {
        if (settled_) co_return error_of(EBADF);
        auto task = [replacement = replacement_, exclusive = exclusive_, check = &check_] {  // named, as at_path says
            auto done = commit_replacement(*replacement, exclusive, *check);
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
    static void release(Replacement& replacement)
    {
        discard_replacement(replacement);
        replacement.file = Fd();
    }

    std::shared_ptr<Replacement> replacement_;  // shared with the pool task that closes it
    bool exclusive_;
    WriteCheck check_;
    ChangeNotice notice_;
    bool settled_ = false;  // committed, failed to commit, or abandoned: nothing is left to let go of
};

}  // namespace

std::unique_ptr<ReadFile> read_file(std::shared_ptr<const ReadDescriptor> open)
{
    return std::make_unique<PosixReadFile>(std::move(open));
}

FsResult<OpenedFile> opened_file(Fd fd, bool cached)
{
    auto meta = stat_at(fd.get(), "", AT_EMPTY_PATH);
    if (!meta) return meta.error();
    OpenedFile opened{*meta, nullptr};
    if (meta->kind == Kind::file)
        opened.file = read_file(std::make_shared<ReadDescriptor>(std::move(fd), cached, meta->links > 0));
    return opened;
}

FsResult<std::unique_ptr<WriteFile>> open_in_place(const char* path, const WriteOptions& options,
                                                   ChangeNotice notice, const KeepOld& keep_old)
{
    // O_NONBLOCK: a pipe without a reader fails at once (ENXIO) instead of holding the thread.
    int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | (options.create ? O_CREAT : 0) |
                (options.exclusive ? O_EXCL : 0);
    if (options.check) {
        auto current = stat_at(AT_FDCWD, path, 0);
        if (!current && current.error() != std::errc::no_such_file_or_directory) return current.error();
        if (auto refused = options.check(current ? &*current : nullptr)) return refused;
    }
    keep_old(AT_FDCWD, path);  // a copy: the file itself changes
    Fd fd(::open(path, flags, 0600));
    if (!fd) return last_error();
    if (options.offset > static_cast<std::uint64_t>(INT64_MAX)) return error_of(EINVAL);
    if (::lseek(fd.get(), static_cast<off_t>(options.offset), SEEK_SET) < 0) return last_error();
    return std::unique_ptr<WriteFile>(std::make_unique<InPlaceWriteFile>(std::move(fd), std::move(notice)));
}

FsResult<std::unique_ptr<WriteFile>> open_replacing(const char* path, const WriteOptions& options,
                                                    ChangeNotice notice, KeepOld keep_old)
{
    auto replacement = open_replacement(path, options);
    if (!replacement) return replacement.error();
    replacement->keep_old = std::move(keep_old);
    return std::unique_ptr<WriteFile>(
        std::make_unique<ReplacingWriteFile>(std::move(*replacement), options, std::move(notice)));
}


FsResult<CopySource> open_copy_source(int dir, const char* path)
{
    Fd source(::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source) return last_error();
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return error_of(EISDIR);
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    return CopySource{std::move(source), static_cast<unsigned>(st.st_mode & 0777)};
}

FsResult<Done> copy_into(const CopySource& source, int to)
{
    if (::fchmod(to, source.mode) != 0) return last_error();
    return copy_contents(source.fd.get(), to);
}

FsResult<Done> copy_regular_file(const char* from, const std::string& to, KeepOld keep_old)
{
    auto source = open_copy_source(AT_FDCWD, from);
    if (!source) return source.error();
    auto copy = open_replacement(to, WriteOptions{});
    if (!copy) return copy.error();
    copy->keep_old = std::move(keep_old);
    auto done = copy_into(*source, copy->file.get());
    if (done) return commit_replacement(*copy, false, nullptr);
    discard_replacement(*copy);
    return done;
}

}  // namespace kovo::storage::fs
