// Work started now and awaited later hands over its result, or what it threw, whichever came first.

#include "common/background.hpp"

#include "../support/in_process.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kovo {
namespace {

using kovo::testing::run;

TEST(Background, ResultAndExceptionReachTheWaiter)
{
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "returns");
        // The lambda is a temporary and its coroutine reads the captured flag through it. Both
        // live until this full expression ends, which is after run() has handed back the outcome.
        auto outcome = run([throws]() -> asio::awaitable<std::string> {
            auto executor = co_await asio::this_coro::executor;
            auto task = [throws]() -> asio::awaitable<int> {
                // The post suspends the task once, so it ends through the executor's queue and not
                // within its first stretch of code.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                if (throws) throw std::runtime_error("task failed");
                co_return 7;
            };
            auto started = Background<int>::start(executor, task);
            // An exception thrown inside the task surfaces at the co_await below, and its text
            // becomes the outcome. Otherwise 7 comes back as "7".
            try {
                co_return std::to_string(co_await started->result());
            } catch (const std::runtime_error& e) {
                co_return std::string(e.what());
            }
        }());
        EXPECT_EQ(outcome, throws ? "task failed" : "7");
    }
}

}  // namespace
}  // namespace kovo
