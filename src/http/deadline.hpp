#pragma once
// One timer per connection, reset by progress. The owner sets the time by which something must happen;
// moving it later is a plain store (the timer wakes at the old time, finds the time moved and sleeps
// on), so the busy path costs no timer operation. Runs on the connection's one-thread executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kovo::http {

namespace asio = boost::asio;

class Deadline {
public:
    using clock = std::chrono::steady_clock;

    // `expired` runs once the due time has passed; it may set a new one.
    Deadline(const asio::any_io_executor& executor, std::function<void()> expired);
    ~Deadline();  // `expired` never runs after this
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void set(clock::time_point due);
    void after(clock::duration wait) { set(clock::now() + wait); }
    void clear() { set(clock::time_point::max()); }
    clock::time_point due() const;

private:
    struct State;
    static void wait(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;  // shared with the timer's pending wait, which may outlive this
};

// The send phase of an answer: each bit of progress gives the client its whole time again.
struct SendWatch {
    Deadline& deadline;
    Deadline::clock::duration stall;
    void progress() const { deadline.after(stall); }
};

}  // namespace kovo::http
