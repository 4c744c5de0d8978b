#include "search/search_run.hpp"

#include "common/blocking.hpp"
#include "common/cpus.hpp"
#include "search/results.hpp"
#include "search/skips.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kovo::search {

namespace {

using Clock = std::chrono::steady_clock;

// A piece of the streamed answer goes out once it holds this much, or anything at all after this long,
// so the first lines show while the search goes on and a long search is not sent line by line.
constexpr std::size_t piece_target = 64 * 1024;
constexpr auto piece_wait = std::chrono::milliseconds(10);

// Small chunks first, so the first lines come soon; larger ones then, so taking one costs little.
constexpr std::size_t first_chunk = 4;
constexpr std::size_t largest_chunk = 64;
constexpr std::size_t most_threads = 32;

// One file of a chunk: its answer lines, and whether it held more than it was allowed to send.
struct Searched {
    std::string path;
    std::string lines;
    std::size_t count = 0;
    bool more = false;
};

struct Chunk {
    std::vector<Searched> files;
    bool done = false;
};

// What the body and the threads searching for it share; the threads hold it while they run, so the
// body may go (the client left) while a chunk is searched.
class Run {
public:
    Run(std::string root, Matcher matcher, std::unique_ptr<Files> files, std::size_t limit)
        : root_(std::move(root)), matcher_(std::move(matcher)), files_(std::move(files)), limit_(limit),
          threads_(std::min<std::size_t>(usable_cpus(), most_threads)), window_(threads_ * 4)
    {
    }

    // Starts threads up to the number the search may use; each searches chunks until none is left to
    // take (or it would run too far ahead of the reader).
    static void start(const std::shared_ptr<Run>& run)
    {
        std::size_t wanted;
        {
            std::lock_guard lock(run->mutex_);
            if (run->exhausted_ || run->stopped_) return;
            wanted = run->threads_ - run->running_;
            run->running_ = run->threads_;
        }
        for (std::size_t i = 0; i < wanted; ++i) post_blocking([run] { run->work(); });
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

    // Fills `piece` with the lines of the chunks done next in order; waits for the first chunk, then
    // for more only while the piece is small and young. True once the answer is whole (its last line
    // in `piece`).
    bool fill(std::string& piece, const std::shared_ptr<Run>& self)
    {
        auto began = Clock::now();
        std::unique_lock lock(mutex_);
        while (piece.size() < piece_target) {
            if (!chunks_.empty() && chunks_.front().done) {
                Chunk chunk = std::move(chunks_.front());
                chunks_.pop_front();
                lock.unlock();
                if (send(chunk, piece)) return finish(piece);
                start(self);  // room was made ahead of the reader
                lock.lock();
                continue;
            }
            if (chunks_.empty() && exhausted_) {
                lock.unlock();
                return finish(piece);
            }
            if (piece.empty()) ready_.wait(lock);
            else if (ready_.wait_until(lock, began + piece_wait) == std::cv_status::timeout) break;
        }
        return false;
    }

private:
    void work()
    {
        thread_local std::string bytes;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_ || exhausted_ || found_ > limit_ || chunks_.size() >= window_) break;
            Chunk& chunk = chunks_.emplace_back();
            take(chunk.files);
            if (chunk.files.empty()) exhausted_ = true;
            lock.unlock();
            // The deque keeps its elements where they are as others are added at the back or taken from
            // the front, and this chunk is not taken before it is done.
            std::size_t earlier = 0;
            for (Searched& file : chunk.files) {
                search_one(file, bytes, earlier);
                earlier += file.count;
                found_ += file.count + file.more;
            }
            lock.lock();
            chunk.done = true;
            ready_.notify_all();
        }
        --running_;
        // Told once the files are all taken, so the reader sees the end even with the last chunk empty.
        ready_.notify_all();
    }

    void take(std::vector<Searched>& into)  // with the lock held
    {
        std::size_t size = std::min(largest_chunk, first_chunk << std::min<std::size_t>(taken_++, 4));
        while (into.size() < size) {
            const storage::TreeMember* member = files_->next();
            if (!member) return;
            if (member->is_dir || member->size > max_file_size) continue;
            into.push_back(Searched{member->path, {}, 0, false});
        }
    }

    // `earlier`: lines found in this chunk before the file. No file needs to bring more than the lines
    // still missing after all those before it, which are at least those sent and those earlier in its
    // chunk; one more is noted as `more`, so the end can tell whether the answer was cut.
    void search_one(Searched& file, std::string& bytes, std::size_t earlier) const
    {
        std::size_t before = sent_.load(std::memory_order_relaxed) + earlier;
        std::size_t most = before < limit_ ? limit_ - before : 0;
        if (!storage::read_member(root_, file.path, bytes, max_file_size) || !is_searched_text(bytes)) return;
        matcher_.each_line(bytes, [&](const LineMatch& match) {
            if (file.count == most) {
                file.more = true;
                return false;
            }
            append_line(file.lines, file.path, match);
            ++file.count;
            return true;
        });
    }

    // Appends a chunk's lines; true when the limit is reached.
    bool send(Chunk& chunk, std::string& piece)
    {
        for (Searched& file : chunk.files) {
            if (file.count == 0 && !file.more) continue;
            std::size_t room = limit_ - totals_.lines;
            if (file.count > room || (file.count == room && file.more)) {
                std::size_t cut = 0;
                for (std::size_t i = 0; i < room; ++i) cut = file.lines.find('\n', cut) + 1;
                file.lines.resize(cut);
                file.count = room;
                totals_.truncated = true;
            }
            piece += file.lines;
            totals_.lines += file.count;
            sent_.store(totals_.lines, std::memory_order_relaxed);
            totals_.files += file.count > 0;
            if (totals_.truncated) return true;
        }
        return false;
    }

    bool finish(std::string& piece)
    {
        stop();
        append_done(piece, totals_);
        return true;
    }

    const std::string root_;
    const Matcher matcher_;
    const std::unique_ptr<Files> files_;  // taken from with the lock held
    const std::size_t limit_;
    const std::size_t threads_;
    const std::size_t window_;  // chunks taken and not yet sent, at most

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> chunks_;  // taken, in the files' order; the first ones done wait for the reader
    std::size_t taken_ = 0;
    std::size_t running_ = 0;
    bool exhausted_ = false;  // every file taken
    bool stopped_ = false;
    // Lines found in all chunks so far, a file's `more` counting as one: past the limit, the chunks
    // taken hold all that will be sent and show whether there was more.
    std::atomic<std::size_t> found_{0};
    std::atomic<std::size_t> sent_{0};
    Totals totals_;                       // of what was sent; the reader's alone
};

class SearchBody final : public BodySource {
public:
    explicit SearchBody(std::shared_ptr<Run> run) : run_(std::move(run)) {}
    ~SearchBody() override { run_->stop(); }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        if (ended_) co_return std::string_view();
        if (finished_) {  // what is left is in memory already
            fill();
            co_return std::string_view(piece_);
        }
        if (!started_) {
            started_ = true;
            Run::start(run_);
        }
        auto fill = [this] { return this->fill(); };  // g++ 12 temporaries: see README
        co_await run_blocking(std::move(fill));
        co_return std::string_view(piece_);
    }

private:
    bool fill()
    {
        piece_ = std::move(carry_);
        carry_.clear();
        if (!finished_ && piece_.size() < piece_target) finished_ = run_->fill(piece_, run_);
        // A chunk may bring more than a piece: the rest, from a line's start, goes in the next one.
        if (piece_.size() > piece_target) {
            std::size_t cut = piece_.find('\n', piece_target) + 1;
            if (cut != 0 && cut < piece_.size()) {
                carry_.assign(piece_, cut);
                piece_.resize(cut);
            }
        }
        ended_ = finished_ && carry_.empty();
        return true;
    }

    std::shared_ptr<Run> run_;
    std::string piece_;
    std::string carry_;      // lines for the next piece
    bool started_ = false;
    bool finished_ = false;  // the last line, "done", is in piece_ or carry_
    bool ended_ = false;     // and has been handed out
};

}  // namespace

const storage::TreeMember* ListedFiles::next()
{
    if (next_ == paths_.size()) return nullptr;
    current_.path = std::move(paths_[next_++]);
    return &current_;
}

std::unique_ptr<BodySource> search_body(std::string root, Matcher matcher, std::unique_ptr<Files> files,
                                        std::size_t limit)
{
    return std::make_unique<SearchBody>(
        std::make_shared<Run>(std::move(root), std::move(matcher), std::move(files), limit));
}

}  // namespace kovo::search
