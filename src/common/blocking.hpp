#pragma once
// The pool for blocking work (file-system calls): at most 512 threads, started as work needs them,
// so that a slow disk delays only the requests that touch it and never a connection thread.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace kovo {

namespace asio = boost::asio;

// A post hands its task straight to a thread without one, waking that thread alone (and not at all
// when it is still looking for work), so a task costs at most one wake-up; the lock is held only to
// take a thread or a task off a list. The thread that became free last is the one given work, so
// threads beyond what the work needs stay idle and leave. Blocked tasks (a flush waiting for the disk)
// hold their threads, and another is started for the next task: the pool grows to the number of tasks
// that wait at once, not to the number of CPUs.
class BlockingPool {
public:
    struct Limits {
        int max_threads = 512;
        std::chrono::milliseconds idle_exit{30'000};  // idle threads leave, so an idle server stays small
    };
    // Starts a thread running `body`; throws std::system_error when the system has none to give.
    using StartThread = void (*)(std::function<void()> body);
    static void start_detached(std::function<void()> body);

    explicit BlockingPool(Limits limits, StartThread start = start_detached);
    ~BlockingPool();  // waits until its threads have left
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a task; tasks are taken in the order they were posted. When no thread can be started and
    // none is left to take it, the task runs here rather than wait forever.
    void post(std::function<void()> task);
    int threads() const { return threads_.load(); }

private:
    // A thread's place: where a post leaves its task, and the word the thread sleeps on.
    struct Seat {
        std::function<void()> task;
        std::atomic<std::uint32_t> state{0};  // a State
    };
    enum State : std::uint32_t { looking, sleeping, given };

    void work(Seat& seat);
    bool wait_for_task(Seat& seat);  // false: idle too long
    bool give(Seat& seat, std::function<void()> task);  // with the lock held
    bool give_to_idle(std::function<void()>& task, std::unique_lock<std::mutex>& lock);  // unlocks if so
    void leave(Seat& seat);

    Limits limits_;
    StartThread start_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;  // waiting for a thread; none while a thread is idle
    std::vector<Seat*> idle_;                  // threads without a task, the last to become free last
    std::vector<std::unique_ptr<Seat>> seats_; // one per thread ever running at once, reused
    std::vector<Seat*> free_seats_;
    std::atomic<int> threads_{0};
    bool stopping_ = false;
    std::condition_variable exited_;
};

// Queues a task for the process's pool.
void post_blocking(std::function<void()> task);

// Calls part(i) for each i below `parts`, spread over the calling thread and threads of the pool, as
// many in all as the process may run on; returns when every part is done. For work that is CPU-bound
// and split in parts of about the same size.
void for_each_part(std::size_t parts, const std::function<void(std::size_t)>& part);

// Runs f on the blocking pool and resumes the calling coroutine on its own executor with f's result:
// one allocation holds the work, the waiting coroutine and the result. Not a coroutine itself (g++ 12
// temporaries: see README).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f)
{
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [](auto handler, F work) {
            struct Trip {
                decltype(handler) waiting;
                F work;
                std::optional<R> result;
            };
            // The pool runs every task it is given, so the trip is owned again on its thread.
            auto* trip = new Trip{std::move(handler), std::move(work), std::nullopt};
            post_blocking([trip] {
                std::unique_ptr<Trip> own(trip);
                own->result.emplace(own->work());
                auto ex = asio::get_associated_executor(own->waiting);
                asio::post(ex, [own = std::move(own)]() mutable {
                    std::move(own->waiting)(std::move(*own->result));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace kovo
