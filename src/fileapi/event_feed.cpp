// The change feed: one list of recent changes, shared by every feed, each feed a place in it.
#include "fileapi/event_feed.hpp"

#include "common/blocking.hpp"
#include "fileapi/json_text.hpp"
#include "fileapi/query_path.hpp"
#include "storage/tree_watch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace kovo::fileapi {

namespace {

constexpr std::size_t piece_target = 16 * 1024;
constexpr std::string_view first_piece = "retry: 2000\n\n";  // a dropped feed is back within seconds
constexpr std::string_view keep_alive = ": keep-alive\n\n";

constexpr Refusal not_a_folder{400, "Not a folder"};
constexpr Refusal unavailable{503, "Changes cannot be followed here"};

std::string_view kind_name(storage::ChangeKind kind)
{
    switch (kind) {
    case storage::ChangeKind::created: return "created";
    case storage::ChangeKind::modified: return "modified";
    case storage::ChangeKind::deleted: return "deleted";
    case storage::ChangeKind::moved: return "moved";
    }
    return "modified";
}

// The empty folder stands for the root. With dir "docs", the paths "docs" and "docs/a" match but
// "docs2" does not, because the byte after the prefix must be a slash.
bool at_or_below(std::string_view path, std::string_view dir)
{
    if (dir.empty()) return true;
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string reset_text(std::uint64_t id) { return "id: " + std::to_string(id) + "\nevent: reset\ndata: {}\n\n"; }

}  // namespace

struct Subscriber {
    Subscriber(std::string dir, asio::any_io_executor executor, std::uint64_t cursor)
        : dir(std::move(dir)), executor(executor), timer(executor), cursor(cursor)
    {
    }
    const std::string dir;  // as the page writes it
    asio::any_io_executor executor;
    asio::steady_timer timer;  // touched only on `executor`
    std::uint64_t cursor;      // the id of the next change to look at
};

struct EventFeed::Hub {
    struct Entry {
        std::uint64_t id = 0;
        std::string path, from;  // both empty for a reset, which every feed gets
        std::string text;
        bool matches(std::string_view dir) const
        {
            return path.empty() || at_or_below(path, dir) || (!from.empty() && at_or_below(from, dir));
        }
    };

    explicit Hub(std::string root) : watch(storage::TreeWatch::shared(root))
    {
        // Above the ids of any earlier run (fewer than 1024 changes a millisecond), so an id kept by a
        // page across a restart reads as unknown, never as a later change.
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        // Ten bits of shift leave 1024 ids for each millisecond: a start at 1000 ms gives 1024001
        // as the first id.
        next_id = (static_cast<std::uint64_t>(now.count()) << 10) + 1;
    }

    // Blocking the first time (the tree is walked): on the pool.
    bool start(const std::shared_ptr<Hub>& self)
    {
        // Held through the first listen, so a second open waits for it and does not listen twice.
        // Publishing and gathering use the other mutex and need not wait.
        std::lock_guard lock(start_mutex);
        if (!handle) {
            // The hub owns the handle, so a shared pointer in the callback could keep the hub
            // alive through its own member.
            std::weak_ptr<Hub> weak = self;
            handle = watch->listen([weak](const std::vector<storage::Change>& changes, bool lost) {
                if (auto hub = weak.lock()) hub->publish(changes, lost);
            });
        }
        return watch->watching();
    }

    // On the watch's thread: kept, then every feed that wants any of them woken on its own thread.
    void publish(const std::vector<storage::Change>& changes, bool lost)
    {
        // Shared pointers, because a feed may end and leave the map once the lock is released.
        std::vector<std::shared_ptr<Subscriber>> woken;
        {
            std::lock_guard lock(mutex);
            std::size_t first_new = ring.size();
            for (const storage::Change& change : changes) {
                // A change left out here takes no id. Ids in the ring therefore stay consecutive,
                // which gather relies on to turn an id into an index.
                if (!page_can_send(change.path) || !page_can_send(change.from)) continue;
                Entry entry{next_id++, change.path, change.from, {}};
                std::string& text = entry.text;
                text = "id: " + std::to_string(entry.id) + "\nevent: change\ndata: {\"path\":\"";
                append_json_chars(text, change.path);
                text += "\",\"kind\":\"";
                text += kind_name(change.kind);
                text += change.is_dir ? "\",\"is_dir\":true" : "\",\"is_dir\":false";
                if (change.kind == storage::ChangeKind::moved) {
                    text += ",\"from\":\"";
                    append_json_chars(text, change.from);
                    text += '"';
                }
                text += "}\n\n";
                ring.push_back(std::move(entry));
            }
            if (lost) {
                ring.push_back(Entry{next_id, {}, {}, reset_text(next_id)});
                ++next_id;
            }
            // Runs before the trim, while first_new still points at the first new entry: with 1024
            // kept and 3 added it is 1024, and the trim then drops the 3 oldest.
            for (const auto& [key, subscriber] : subscribers)
                for (std::size_t i = first_new; i < ring.size(); ++i)
                    if (ring[i].matches(subscriber->dir)) {
                        woken.push_back(subscriber);
                        break;
                    }
            while (ring.size() > kept_events) ring.pop_front();
        }
        for (auto& subscriber : woken) {
            // Copied first, since the capture below moves the subscriber out and the order in
            // which arguments are evaluated is not fixed.
            auto executor = subscriber->executor;
            asio::post(executor, [subscriber = std::move(subscriber)] { subscriber->timer.cancel(); });
        }
    }

    // Call with the mutex held. An empty ring gives next_id, so a feed that has seen everything is
    // not taken for one that fell behind.
    std::uint64_t oldest() const { return ring.empty() ? next_id : ring.front().id; }

    // Where a feed that saw `last` goes on: after it when nothing it missed was dropped since.
    std::optional<std::uint64_t> resume_after(std::string_view last)
    {
        auto id = parse_decimal(last);
        std::lock_guard lock(mutex);
        // With ids 11 to 20 kept and next_id 21, a last id of 10 resumes at 11 and 20 resumes at
        // 21; 9 has missed change 10, and 21 is not given out yet. The largest 64-bit value wraps
        // to 0 and is refused as too old.
        if (!id || *id + 1 < oldest() || *id >= next_id) return std::nullopt;
        return *id + 1;
    }

    std::shared_ptr<storage::TreeWatch> watch;
    std::mutex start_mutex;
    std::unique_ptr<storage::TreeWatch::Handle> handle;

    // Guards the ring, next_id, the subscribers and their cursors; start_mutex guards only the
    // handle.
    std::mutex mutex;
    std::deque<Entry> ring;
    std::uint64_t next_id = 1;
    std::unordered_map<const Subscriber*, std::shared_ptr<Subscriber>> subscribers;
};

namespace {

class FeedBody final : public BodySource {
public:
    FeedBody(std::shared_ptr<EventFeed::Hub> hub, std::shared_ptr<Subscriber> subscriber, bool reset)
        : hub_(std::move(hub)), subscriber_(std::move(subscriber)), reset_(reset)
    {
    }
    ~FeedBody() override
    {
        std::lock_guard lock(hub_->mutex);
        hub_->subscribers.erase(subscriber_.get());
    }

    bool is_live() const override { return true; }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        if (!started_) {
            started_ = true;
            out_ = first_piece;
            // Carries the id just before the feed's place: with the cursor at 21 it is 20, so a
            // reconnect that names it resumes at 21 while that change is kept.
            if (reset_) out_ += reset_text(subscriber_->cursor - 1);
            co_return std::string_view(out_);
        }
        for (;;) {
            out_.clear();
            if (!gather()) co_return std::string_view();  // fell behind: let go
            if (!out_.empty()) co_return std::string_view(out_);
            std::string().swap(out_);  // a quiet feed keeps no room from a burst
            // The wait ends early when publish cancels the timer, and the loop then gathers again;
            // only a full heartbeat gives the comment. A change published just after gather is not
            // missed as long as the executor runs one handler at a time, since its cancel is
            // posted and runs once the wait has begun.
            subscriber_->timer.expires_after(EventFeed::heartbeat);
            boost::system::error_code ec;
            co_await subscriber_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_return keep_alive;
        }
    }

private:
    // The changes from the feed's place on that it wants; false when some it had not seen are dropped.
    bool gather()
    {
        std::lock_guard lock(hub_->mutex);
        auto& ring = hub_->ring;
        std::uint64_t& cursor = subscriber_->cursor;
        // Also keeps the subtraction below from wrapping.
        if (cursor < hub_->oldest()) return false;
        // Ids are consecutive, so with 11 the oldest and the cursor at 15, reading starts at index
        // 4. The size is tested before each change, so a piece can pass piece_target by one text;
        // the rest waits for the next call.
        for (std::size_t i = cursor - hub_->oldest(); i < ring.size() && out_.size() < piece_target; ++i) {
            if (ring[i].matches(subscriber_->dir)) out_ += ring[i].text;
            cursor = ring[i].id + 1;
        }
        return true;
    }

    std::shared_ptr<EventFeed::Hub> hub_;
    std::shared_ptr<Subscriber> subscriber_;
    bool reset_;
    bool started_ = false;
    std::string out_;
};

}  // namespace

// hub_ is declared before store_ and so is initialised first, while the parameter still holds the
// store.
EventFeed::EventFeed(std::shared_ptr<const storage::Storage> store)
    : hub_(std::make_shared<Hub>(store->file_path("/"))), store_(std::move(store))
{
}

EventFeed::~EventFeed() = default;

asio::awaitable<Response> EventFeed::open(const Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(path.error());
    auto meta = co_await store_->metadata(*path);
    if (!meta) co_return refusal_answer(storage_refusal(meta.error()));
    if (meta->kind != storage::Kind::directory) co_return refusal_answer(not_a_folder);
    auto hub = hub_;
    auto start = [hub] { return hub->start(hub); };
    if (!co_await run_blocking(std::move(start))) co_return refusal_answer(unavailable);

    std::optional<std::uint64_t> cursor;
    bool reset = false;
    // Without this header the feed starts at the present and gets no reset; a header whose id
    // cannot be resumed also starts there, but with one.
    if (auto last = req.headers.find("last-event-id")) {
        cursor = hub->resume_after(trim(*last));
        reset = !cursor;
    }
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Subscriber> subscriber;
    {
        // Reading next_id and entering the map under one lock leaves no gap: a change published
        // before has a lower id, and one published later finds the subscriber.
        std::lock_guard lock(hub->mutex);
        subscriber = std::make_shared<Subscriber>(std::string(page_path(*path)), executor, cursor.value_or(hub->next_id));
        hub->subscribers.emplace(subscriber.get(), subscriber);
    }
    Response res;
    res.headers.add("content-type", "text/event-stream");
    res.headers.add("cache-control", "no-store");
    res.body = std::make_unique<FeedBody>(std::move(hub), std::move(subscriber), reset);
    co_return res;
}

}  // namespace kovo::fileapi
