#pragma once
// One inotify instance: watches on directories, and the changes the kernel queued for them. The kernel
// queues an event before the system call that made the change returns, so draining the queue shows
// every change another process finished before the drain began.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kovo::storage {

class InotifyWatch {
public:
    InotifyWatch();  // without inotify (no kernel support, no descriptors left) nothing can be watched
    ~InotifyWatch();
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    bool usable() const { return fd_ >= 0; }
    // Readable when events wait: for a caller that sleeps until they come (poll).
    int descriptor() const { return fd_; }
    // Whether events wait to be read (or the queue cannot be asked). Consumes nothing, so any thread may
    // ask while another holds what it read.
    bool pending() const;

    // A watch on the directory at `path` (every change of its names, their contents and attributes, and
    // of the directory itself); none when the path is no directory or the watch limit is reached.
    std::optional<int> add(const char* path);
    // A watch on the names leaving or arriving in the directory at `path` only (removed, or renamed away
    // or onto): for the directory holding a watched tree, where just the tree's own name matters.
    std::optional<int> add_names(const char* path);
    void remove(int wd);

    struct Event {
        int wd = -1;            // -1 with overflow
        std::uint32_t mask = 0;
        std::string_view name;  // the member concerned; empty for the directory itself
        std::uint32_t cookie = 0;  // the same for both halves of a rename
    };
    // Hands every queued event to `on_event`, without waiting. Returns false when events were lost
    // (the queue overflowed, or it could not be read): then nothing known may be trusted.
    bool drain(const std::function<void(const Event&)>& on_event);

private:
    int fd_ = -1;
};

}  // namespace kovo::storage
