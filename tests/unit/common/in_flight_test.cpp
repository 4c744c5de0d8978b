/*
 * Checks a helper that starts a coroutine ahead of the moment its result is needed. The caller
 * fills the buffer, start launches the operation, and take waits for its result, after which the
 * buffer can be read and filled again.
 */
#include "common/in_flight.hpp"

#include "support/in_process.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace kovo {
namespace {

// Each round's operation works in what the caller left in the buffer, and the storage carries over.
TEST(InFlight, OperationsWorkInTheBufferWhoseStorageIsKept)
{
    kovo::testing::run([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        InFlight<std::size_t> ahead;
        const char* storage = nullptr;
        for (char fill : {'a', 'b', 'c'}) {
            // The length is the same each round, so once the first append has made room, nothing
            // needs to grow and a new address means new storage. 100 characters are also too many
            // for a string to keep inside itself, where a move would change the address.
            ahead.buffer().assign(100, fill);
            auto append = [](std::string& buffer) -> asio::awaitable<std::size_t> {
                buffer += '!';
                co_return buffer.size();
            };
            ahead.start(executor, append);
            EXPECT_TRUE(ahead.running());
            EXPECT_EQ(co_await ahead.take(), 101u);
            EXPECT_FALSE(ahead.running());
            EXPECT_EQ(ahead.buffer(), std::string(100, fill) + "!");
            EXPECT_TRUE(!storage || ahead.buffer().data() == storage) << "the storage was replaced";
            storage = ahead.buffer().data();
        }
        auto no_buffer = []() -> asio::awaitable<std::size_t> { co_return 7; };
        ahead.start(executor, no_buffer);
        EXPECT_EQ(co_await ahead.take(), 7u);
    }());
}

// An answer abandoned mid-read: the operation goes on in the buffer it shares, and its result is dropped.
TEST(InFlight, AnOperationMayOutliveItsHelper)
{
    auto written = std::make_shared<std::string>();
    kovo::testing::run([written]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(20));
        auto late = [timer, written](std::string& buffer) -> asio::awaitable<int> {
            co_await timer->async_wait(asio::use_awaitable);
            buffer.assign("after the helper is gone");
            *written = buffer;
            co_return 1;
        };
        InFlight<int> ahead;
        // The helper is destroyed as this coroutine ends, normally long before the 20 ms are over.
        // The check below relies on run returning only after the late operation has finished too.
        ahead.start(executor, late);
    }());
    EXPECT_EQ(*written, "after the helper is gone");
}

}  // namespace
}  // namespace kovo
