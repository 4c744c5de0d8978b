#pragma once
// Work started now and awaited later, so that file I/O on the blocking pool overlaps the network:
// the read ahead of a GET body, the write behind of a PUT body.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <exception>
#include <optional>
#include <variant>

namespace kovo {

namespace asio = boost::asio;

// The result of one task. The task may finish on any thread of the executor, hence the lock.
template <class T>
class Background {
public:
    // Starts task() on `executor` at once. The task owns (shares) whatever it uses, since the one who
    // started it may be gone before it ends.
    template <class Executor, class Task>
    static std::shared_ptr<Background> start(const Executor& executor, Task task)
    {
        auto state = std::make_shared<Background>();
        auto run = [state, task = std::move(task)]() mutable -> asio::awaitable<void> {
            try {
                state->finish(co_await task());
            } catch (...) {
                state->finish(std::current_exception());
            }
        };
        asio::co_spawn(executor, std::move(run), asio::detached);
        return state;
    }

    // Waits for the task and hands over its result, or rethrows what the task threw; once only.
    asio::awaitable<T> result()
    {
        // Named, not a temporary in the co_await (g++ 12 temporaries: see README).
        auto initiation = [this](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> wake = [shared] {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { std::move (*shared)(); });
            };
            std::unique_lock lock(mutex_);
            if (!outcome_) {
                resume_ = std::move(wake);
                return;
            }
            lock.unlock();
            wake();
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
        if (auto* thrown = std::get_if<std::exception_ptr>(&*outcome_)) std::rethrow_exception(*thrown);
        co_return std::move(std::get<T>(*outcome_));
    }

private:
    void finish(std::variant<T, std::exception_ptr> outcome)
    {
        std::function<void()> waiting;
        {
            std::lock_guard lock(mutex_);
            outcome_.emplace(std::move(outcome));
            waiting = std::move(resume_);
        }
        if (waiting) waiting();
    }

    std::mutex mutex_;
    std::optional<std::variant<T, std::exception_ptr>> outcome_;
    std::function<void()> resume_;  // the waiting result(), when it came first
};

}  // namespace kovo
