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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace kovo {

namespace asio = boost::asio;

// Each posting thread has a queue of its own (threads share queues when there are more of them than
// queues), with threads of its own, so posts from different connection threads rarely meet on a lock.
// A thread that finished a task looks for the next for a moment before it sleeps, so a busy queue
// needs no wake-up per task; threads without work of their own queue take other queues' tasks, and a
// thread is started only when none is free anywhere.
class BlockingPool {
public:
    struct Limits {
        int max_threads = 512;  // over all queues
        std::chrono::milliseconds idle_exit{30'000};  // idle threads leave, so an idle server stays small
        int queues = 0;  // 0: one per CPU
    };
    // Starts a thread running `body`; throws std::system_error when the system has none to give.
    using StartThread = void (*)(std::function<void()> body);
    static void start_detached(std::function<void()> body);

    explicit BlockingPool(Limits limits, StartThread start = start_detached);
    ~BlockingPool();  // waits until its threads have left
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a task; the tasks of one posting thread start in the order they were posted. When no
    // thread can be started and the queue has none, the task runs here rather than wait forever.
    void post(std::function<void()> task);
    int threads() const { return threads_.load(); }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        std::atomic<std::size_t> queued{0};  // tasks.size(), for looking without the lock
        int threads = 0;
        std::atomic<int> idle{0};  // threads without a task, looking or sleeping
        int sleeping = 0;  // of those, the ones that need a wake-up
        int wakeups = 0;   // of those, woken for another queue's task
    };

    Queue& queue_for_this_thread();
    bool hand_over(Queue& queue);
    bool wake_elsewhere(const Queue& busy);
    std::function<void()> steal(const Queue& home);
    void work(Queue& queue);
    void grow(Queue& queue, std::unique_lock<std::mutex>& lock);
    void run_next(Queue& queue, std::unique_lock<std::mutex>& lock);  // the first task, without the lock

    Limits limits_;
    StartThread start_;
    std::vector<std::unique_ptr<Queue>> queues_;
    std::atomic<int> next_queue_{0};
    std::atomic<int> threads_{0};
    std::atomic<std::size_t> queued_{0};  // tasks in all queues
    std::atomic<bool> stopping_{false};
    std::mutex exit_mutex_;
    std::condition_variable exited_;
};

// Queues a task for the process's pool.
void post_blocking(std::function<void()> task);

// Runs f on the blocking pool and resumes the calling coroutine on its own executor with f's result.
// Not a coroutine itself (g++ 12 temporaries: see README).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f)
{
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [](auto handler, std::shared_ptr<F> work) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            post_blocking([waiting, work] {
                auto result = std::make_shared<R>((*work)());
                auto ex = asio::get_associated_executor(*waiting);
                asio::post(ex, [waiting, result] { std::move(*waiting)(std::move(*result)); });
            });
        },
        asio::use_awaitable, std::make_shared<F>(std::move(f)));
}

}  // namespace kovo
