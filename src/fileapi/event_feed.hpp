#pragma once
// GET /api/events[?path=DIR]: the changes below a folder as server-sent events, for pages that follow
// the disk. Each change is one "change" event, {"path","kind","is_dir"} and "from" for a move, with an
// id; a reconnect that names the last id it saw gets what it missed, or a "reset" event when that is
// no longer kept (or came from an earlier run), after which the page reads its state again.
//
// Every feed reads the same list of the last `kept_events` changes, filled once per batch of the tree
// watch (storage/tree_watch.hpp): a feed holds only its place in that list, so an idle one costs its
// timer and a few words, and a reader too slow to keep its place within the list is let go (its
// stream ends, and its reconnect is answered "reset") rather than buffered for.

#include "common/message.hpp"
#include "storage/storage.hpp"

#include <chrono>
#include <memory>

namespace kovo::fileapi {

class EventFeed {
public:
    static constexpr std::size_t kept_events = 1024;
    // A comment this often keeps proxies and the transport's idle rules from closing a quiet feed.
    static constexpr auto heartbeat = std::chrono::seconds(25);

    explicit EventFeed(std::shared_ptr<const storage::Storage> store);
    ~EventFeed();
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    asio::awaitable<Response> open(const Request& req) const;

    struct Hub;

private:
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<const storage::Storage> store_;
};

}  // namespace kovo::fileapi
