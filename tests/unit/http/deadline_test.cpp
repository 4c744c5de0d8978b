// A deadline fires once its time has passed without being moved later, and never after its owner is gone.
// No upper bound on when: the checks are orders of events on one io_context, which a busy machine delays
// but does not reorder (timers that are due run in the order of their times).

#include "http/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace kovo::http {
namespace {

using namespace std::chrono_literals;
using clock = Deadline::clock;

// Runs `steps` at the given offsets on one io_context; returns when the deadline fired, if it did.
std::optional<clock::duration> fired_after(const std::vector<std::pair<clock::duration, std::function<void(Deadline&)>>>& steps,
                                           bool drop_owner_at_end = false)
{
    asio::io_context io;
    auto start = clock::now();
    struct Owner {
        clock::time_point start;
        std::optional<clock::duration> fired;
    } owner{start, std::nullopt};
    auto on_expiry = [](void* o) { static_cast<Owner*>(o)->fired = clock::now() - static_cast<Owner*>(o)->start; };
    auto deadline = std::make_unique<Deadline>(io.get_executor(), 10ms, on_expiry, &owner);
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    for (const auto& [at, step] : steps) {
        auto& timer = *timers.emplace_back(std::make_unique<asio::steady_timer>(io, start + at));
        timer.async_wait([&, step = step](auto) {
            if (deadline) step(*deadline);
        });
    }
    if (drop_owner_at_end) {
        auto& timer = *timers.emplace_back(std::make_unique<asio::steady_timer>(io, start + 60ms));
        timer.async_wait([&](auto) { deadline.reset(); });
    }
    // The run ends with the step at 400 ms: a deadline due before it has fired by then.
    auto& end = *timers.emplace_back(std::make_unique<asio::steady_timer>(io, start + 400ms));
    end.async_wait([&](auto) { io.stop(); });
    io.run();
    return owner.fired;
}

TEST(Deadline, FiresWhenItsTimePassesUnmoved)
{
    auto fired = fired_after({{0ms, [](Deadline& d) { d.after(100ms); }}});
    ASSERT_TRUE(fired);
    EXPECT_GE(*fired, 100ms);
}

TEST(Deadline, ProgressMovesItLater)
{
    auto fired = fired_after({{0ms, [](Deadline& d) { d.after(100ms); }},
                              {80ms, [](Deadline& d) { d.after(100ms); }},
                              {160ms, [](Deadline& d) { d.after(100ms); }}});
    ASSERT_TRUE(fired);
    EXPECT_GE(*fired, 260ms);
}

TEST(Deadline, AnEarlierTimeTakesOver)
{
    bool before_the_first = false;
    auto fired = fired_after({{0ms, [](Deadline& d) { d.after(300ms); }},
                              {10ms, [](Deadline& d) { d.after(50ms); }},
                              {290ms, [&](Deadline& d) { before_the_first = d.due() == Deadline::clock::time_point::max(); }}});
    ASSERT_TRUE(fired);
    EXPECT_GE(*fired, 60ms);
    EXPECT_TRUE(before_the_first) << "fired only after the first time would have";
}

TEST(Deadline, ClearedOrDroppedNeverFires)
{
    EXPECT_FALSE(fired_after({{0ms, [](Deadline& d) { d.after(50ms); }}, {20ms, [](Deadline& d) { d.clear(); }}}));
    EXPECT_FALSE(fired_after({{0ms, [](Deadline& d) { d.after(100ms); }}}, true));
}

// With no deadline left, the sweep holds no wait: io_context::run() returns (tests and the fuzz targets
// rely on it), and a deadline made and set right after the last one went still fires.
TEST(Deadline, TheLastDroppedLeavesNoWorkAndANewOneStillFires)
{
    asio::io_context io;
    bool fired = false;
    auto deadline = std::make_unique<Deadline>(io.get_executor(), 10s, [](void* f) { *static_cast<bool*>(f) = true; },
                                               &fired);
    deadline->after(1h);
    deadline.reset();
    io.poll();  // runs what is ready without waiting: the cancelled wait of the sweep, if any
    EXPECT_TRUE(io.stopped()) << "the sweep still waits";

    io.restart();
    auto first = std::make_unique<Deadline>(io.get_executor(), 10ms, [](void*) {}, nullptr);
    first->after(1h);
    first.reset();  // cancels the pending wait ...
    Deadline quick(io.get_executor(), 10ms, [](void* f) { *static_cast<bool*>(f) = true; }, &fired);
    quick.after(20ms);  // ... whose end must start the next one
    while (!fired && !io.stopped()) io.run_one();
    EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace kovo::http
