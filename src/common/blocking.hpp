#pragma once
// The pool for blocking work (file-system calls): at most 512 threads, started as work needs them,
// so that a slow disk delays only the requests that touch it and never a connection thread.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kovo {

namespace asio = boost::asio;

// Queues a task for a pool thread. Tasks run in arrival order as threads free up.
void post_blocking(std::function<void()> task);

// Runs f on the blocking pool and resumes the calling coroutine on its own executor with f's result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f)
{
    using R = std::invoke_result_t<F>;
    auto slot = std::make_shared<std::optional<R>>();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            post_blocking([shared, slot, f = std::move(f)]() mutable {
                slot->emplace(f());
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { std::move (*shared)(); });
            });
        },
        asio::use_awaitable);
    co_return std::move(**slot);
}

}  // namespace kovo
