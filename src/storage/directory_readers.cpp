// Directory readers: names read on the pool, their metadata looked up by several pool threads at once.
#include "storage/directory_readers.hpp"

#include "common/blocking.hpp"
#include "storage/cached_calls.hpp"
#include "storage/replacement.hpp"  // is_temp_name

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>

namespace kovo::storage::fs {

namespace {

// Runs f(0) .. f(n-1) side by side on the pool and resumes the caller once all have returned.
template <class F>
asio::awaitable<void> all_on_pool(std::size_t n, F f)
{
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [n](auto waiting, F f) {
            // Handler, callable and countdown share one heap block, which every task holds by
            // shared_ptr, so it lasts until the last one has finished and the handler has run.
            struct Shared {
                decltype(waiting) handler;
                F f;
                std::atomic<std::size_t> left;
            };
            auto shared = std::shared_ptr<Shared>(new Shared{std::move(waiting), std::move(f), n});
            // With no tasks nothing would ever count down to the end, so the completion is posted
            // here; an empty batch of names takes this path.
            if (n == 0) {
                auto ex = asio::get_associated_executor(shared->handler);
                asio::post(ex, [shared] { std::move(shared->handler)(); });
            }
            for (std::size_t i = 0; i < n; ++i)
                post_blocking([shared, i] {
                    shared->f(i);
                    // fetch_sub returns the value before the subtraction: with three tasks they
                    // see 3, 2 and 1 in some order, and only the one that sees 1 goes on to resume
                    // the caller, on the handler's own executor rather than the pool thread.
                    if (shared->left.fetch_sub(1) != 1) return;
                    auto ex = asio::get_associated_executor(shared->handler);
                    asio::post(ex, [shared] { std::move(shared->handler)(); });
                });
        },
        asio::use_awaitable, std::move(f));
}

// Names per statx task: a batch of a large directory is looked up by several pool threads at once.
constexpr std::size_t stat_chunk = 128;

// Each batch takes two steps on the pool: one task walks the DIR stream, then several look up the
// names found. The stream position and the recorder carry over between calls, so calls to next()
// must not overlap.
class PosixDirectoryReader final : public DirectoryReader {
public:
    PosixDirectoryReader(DIR* dir, std::unique_ptr<ListingRecorder> recorder)
        : dir_(dir), recorder_(std::move(recorder)) {}
    ~PosixDirectoryReader() override
    {
        // The pointer is captured by value because the task may run after this object is gone.
        post_blocking([dir = dir_] { ::closedir(dir); });
    }

    asio::awaitable<FsResult<std::vector<DirEntry>>> next(std::size_t max) override
    {
        auto names = co_await run_blocking([this, max] { return read_names(max); });
        if (!names) {
            // A listing with a failed read in it is incomplete, so nothing gathered so far may
            // reach the cache.
            recorder_.reset();
            co_return names.error();
        }
        // Sized up front, one slot per name: the tasks write to separate elements and the vector
        // never reallocates, so no lock is needed.
        std::vector<std::optional<Metadata>> found(names->size());
        auto stat_chunk_of = [this, &names, &found](std::size_t chunk) {
            std::size_t end = std::min(names->size(), (chunk + 1) * stat_chunk);
            for (std::size_t i = chunk * stat_chunk; i < end; ++i)
                if (auto meta = stat_at(::dirfd(dir_), (*names)[i].c_str(), AT_SYMLINK_NOFOLLOW)) found[i] = *meta;
        };
        // Rounds up: 300 names give 427 / 128 = 3 tasks, covering 0-127, 128-255 and 256-299. The
        // tasks refer to locals of this coroutine, which stay alive while it is suspended here.
        co_await all_on_pool((names->size() + stat_chunk - 1) / stat_chunk, stat_chunk_of);
        std::vector<DirEntry> entries;
        entries.reserve(names->size());
        for (std::size_t i = 0; i < names->size(); ++i)  // a name without metadata was removed since it was listed
            if (found[i]) entries.push_back(DirEntry{std::move((*names)[i]), *found[i]});
        // Fewer names than asked for means the directory ended. If the end falls exactly on a full
        // batch, the next call finds no names and reports it. The count is of names read, not of
        // entries left after the lookups.
        record(entries, names->size() < max);
        co_return entries;
    }

private:
    FsResult<std::vector<std::string>> read_names(std::size_t max)
    {
        std::vector<std::string> names;
        while (names.size() < max) {
            // readdir() returns null both at the end and on an error; only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry && errno != 0) return last_error();
            if (!entry) break;
            std::string_view name = entry->d_name;
            // Skipped names don't count towards max, so a short result still means the end of the
            // directory.
            if (name == "." || name == ".." || is_temp_name(name)) continue;
            names.emplace_back(name);
        }
        return names;
    }

    void record(const std::vector<DirEntry>& entries, bool at_end)
    {
        if (!recorder_) return;
        recorder_->entries.insert(recorder_->entries.end(), entries.begin(), entries.end());
        // A listing over the limit is given up for good: with the recorder gone, later batches are
        // no longer copied.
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
    explicit KeptDirectoryReader(ListingState state) : state_(std::move(state)) {}

    const ListingState* kept() const override { return &state_; }

    asio::awaitable<FsResult<std::vector<DirEntry>>> next(std::size_t max) override
    {
        const KeptEntries& entries = *state_.entries;
        std::vector<DirEntry> batch;
        // Entries marked gone are passed over without using up room in the batch; next_ stays put
        // between calls, so the following batch resumes after the last entry looked at.
        for (; next_ < entries.size() && batch.size() < max; ++next_)
            if (!entries[next_].gone) batch.push_back(entries[next_].entry);
        co_return batch;
    }

private:
    ListingState state_;
    std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<DirectoryReader> disk_reader(DIR* dir, std::unique_ptr<ListingRecorder> recorder)
{
    return std::make_unique<PosixDirectoryReader>(dir, std::move(recorder));
}

std::unique_ptr<DirectoryReader> kept_reader(ListingState state)
{
    return std::make_unique<KeptDirectoryReader>(std::move(state));
}

// Answers come back in the order of `names`, one each, failures included. `names` is held by
// reference across the suspension, so the caller must keep it alive and unchanged until the result
// arrives.
asio::awaitable<std::vector<FsResult<Metadata>>> stat_members(std::string dir_path,
                                                              const std::vector<std::string>& names)
{
    std::vector<FsResult<Metadata>> answers;
    answers.reserve(names.size());
    std::vector<std::size_t> blocked;
    std::string base = std::move(dir_path) + "/";
    for (const std::string& name : names) {
        answers.push_back(stat_cached((base + name).c_str(), false));
        // Only a refusal to block is asked again; any other error is already the final answer for
        // that name.
        if (!answers.back() && would_block(answers.back().error())) blocked.push_back(answers.size() - 1);
    }
    if (blocked.empty()) co_return answers;
    auto task = [&] {
        for (std::size_t i : blocked) answers[i] = stat_at(AT_FDCWD, (base + names[i]).c_str(), AT_SYMLINK_NOFOLLOW);
    };
    // One task handles all the blocked names, overwriting their slots while this coroutine waits,
    // so the two never touch `answers` at the same time.
    co_await all_on_pool(1, [&task](std::size_t) { task(); });
    co_return answers;
}


}  // namespace kovo::storage::fs
