#pragma once
// The changes below the content directory as they happen, by this server or any other process, told
// to listeners (the editor's change feed, anything else that follows the tree). One inotify instance
// and one thread per content directory, whoever listens: every listener gets the same batch from one
// read. Bursts are coalesced per path: a path's first change goes out after `settle` (so that the
// system calls of one write, even on a busy machine, make one change), later ones no sooner than
// `window` after the last.
//
// The metadata cache keeps its own watches: those cover only the directories it holds, go with its
// least recently used ones and are read only when a lookup is about to trust them, where this needs
// every directory of the tree watched for as long as anyone listens, and read as soon as the kernel
// queues.
//
// Paths are relative to the content directory, "/" between segments, no leading "/". Names the
// storage gives its own files (replacement.hpp) never appear: a replacement put in place reads as
// the target modified. Symbolic links are not followed, and a link's own creation is not told.

#include "storage/inotify_watch.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kovo::storage {

enum class ChangeKind { created, modified, deleted, moved };

struct Change {
    std::string path;
    ChangeKind kind = ChangeKind::modified;
    bool is_dir = false;
    std::string from;  // the old path of a move
};

class TreeWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto window = std::chrono::milliseconds(50);
    static constexpr auto settle = std::chrono::milliseconds(20);

    // Called on the watch's thread, so it must not block: `lost` when the kernel dropped events (the
    // queue overflowed), and then what listeners know of the tree may be wrong.
    using Listener = std::function<void(const std::vector<Change>& changes, bool lost)>;

    explicit TreeWatch(std::string root);
    ~TreeWatch();
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // The process's one watch of `root`.
    static std::shared_ptr<TreeWatch> shared(const std::string& root);

    // Listens until the returned handle goes. The first listener has the tree walked and watched
    // (blocking: call it on the pool); false in `watching` when inotify is not to be had.
    class Handle;
    std::unique_ptr<Handle> listen(Listener listener);
    bool watching() const;

private:
    struct Pending {
        Change change;
        Clock::time_point due;
        std::uint64_t order = 0;
    };
    struct Rename {
        std::string path;
        bool is_dir = false;
    };

    void start();  // under start_mutex_
    void run();
    void apply_events();
    void add_tree(const std::string& dir, bool tell = false);  // watches `dir` and every directory below it
    void forget_tree(const std::string& dir, bool unwatch);
    void rename_tree(const std::string& from, const std::string& to);
    void note(Change change);
    void flush(Clock::time_point now, bool lost);
    bool is_link(const std::string& path) const;
    bool exists(const std::string& path) const;
    void tell(const std::vector<Change>& changes, bool lost);

    std::string root_;
    std::mutex start_mutex_;
    bool started_ = false;
    InotifyWatch inotify_;
    int wake_ = -1;  // an eventfd that ends the thread
    std::thread thread_;

    // The watch thread's own: directories by watch, changes waiting for their time.
    std::unordered_map<int, std::string> dirs_;
    std::unordered_map<std::string, Pending> pending_;
    std::unordered_map<std::string, Clock::time_point> sent_;  // within the last window
    std::unordered_map<std::uint32_t, Rename> renames_;      // first halves, by cookie
    std::uint64_t order_ = 0;
    bool lost_ = false;

    struct Listeners;
    std::shared_ptr<Listeners> listeners_;
};

class TreeWatch::Handle {
public:
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

private:
    friend class TreeWatch;
    Handle(std::shared_ptr<Listeners> listeners, std::uint64_t id) : listeners_(std::move(listeners)), id_(id) {}
    std::shared_ptr<Listeners> listeners_;
    std::uint64_t id_;
};

}  // namespace kovo::storage
