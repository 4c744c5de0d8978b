#pragma once
// Time-outs that cost an idle connection a few words, not a timer: each io_context keeps one list of
// the deadlines set on it and one timer that looks over the list every `resolution`, while the list is
// not empty. A deadline joins the list when first set and leaves it only when destroyed, so setting,
// moving or clearing it is a plain store: the busy path costs no timer operation and no system call.
// A deadline fires at most one resolution late. Each io_context must be run by one thread, which the
// owner of a deadline also uses.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace kovo::http {

namespace asio = boost::asio;

class Sweep;

class Deadline {
public:
    using clock = std::chrono::steady_clock;

    // expired(owner) runs once the due time has passed; it may set a new one.
    Deadline(const asio::any_io_executor& executor, clock::duration resolution, void (*expired)(void* owner),
             void* owner);
    ~Deadline();  // `expired` never runs after this; the last one gone stops the sweep's timer
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void set(clock::time_point due);
    void after(clock::duration wait) { set(clock::now() + wait); }
    void clear() { set(clock::time_point::max()); }
    clock::time_point due() const { return due_; }

private:
    friend class Sweep;
    bool linked() const;

    Sweep& sweep_;
    void (*expired_)(void*);
    void* owner_;
    clock::duration resolution_;
    clock::time_point due_ = clock::time_point::max();
    Deadline* prev_ = nullptr;  // in the sweep's list from the first set() on
    Deadline* next_ = nullptr;
};

// The send phase of an answer: each bit of progress gives the client its whole time again.
struct SendWatch {
    Deadline& deadline;
    Deadline::clock::duration stall;
    void progress() const { deadline.after(stall); }
};

}  // namespace kovo::http
