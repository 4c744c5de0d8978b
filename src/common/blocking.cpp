#include "common/blocking.hpp"

#include <system_error>
#include <thread>

namespace kovo {

namespace {

// How long a thread that ran out of tasks keeps looking before it sleeps: about one small
// file-system call, so that a queue fed by a busy connection thread rarely needs a wake-up.
constexpr auto look_for = std::chrono::microseconds(50);

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

void BlockingPool::start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

BlockingPool::BlockingPool(Limits limits, StartThread start) : limits_(limits), start_(start)
{
    int count = limits_.queues > 0 ? limits_.queues : static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 0; i < std::max(count, 1); ++i) queues_.push_back(std::make_unique<Queue>());
}

BlockingPool::~BlockingPool()
{
    stopping_ = true;
    for (auto& queue : queues_) {
        std::lock_guard lock(queue->mutex);
        queue->ready.notify_all();
    }
    std::unique_lock lock(exit_mutex_);
    exited_.wait(lock, [this] { return threads_.load() == 0; });
}

BlockingPool::Queue& BlockingPool::queue_for_this_thread()
{
    thread_local const BlockingPool* owner = nullptr;
    thread_local std::size_t index = 0;
    if (owner != this) {
        owner = this;
        index = static_cast<std::size_t>(next_queue_++) % queues_.size();
    }
    return *queues_[index % queues_.size()];  // a later pool may reuse a destroyed one's address
}

void BlockingPool::post(std::function<void()> task)
{
    Queue& queue = queue_for_this_thread();
    std::unique_lock lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    queue.queued = queue.tasks.size();
    if (hand_over(queue)) return;
    if (queue.threads > 0) {
        // A thread may be on its way back from its last task: worth a moment before starting another.
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + look_for / 5;
        while (queue.idle.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) relax();
        lock.lock();
        if (queue.tasks.empty() || hand_over(queue)) return;
    }
    grow(queue, lock);
}

// Whether threads without a task will take all queued ones: a looking one finds them by itself, a
// sleeping one is woken (one per post, as each post adds one task).
bool BlockingPool::hand_over(Queue& queue)
{
    int looking = queue.idle - queue.sleeping;
    int waiting = static_cast<int>(queue.tasks.size());
    if (looking >= waiting) return true;
    if (queue.sleeping > 0) queue.ready.notify_one();
    return looking + queue.sleeping >= waiting;
}

// A new thread for the queue, its place counted before it starts. When none can be started (the limit,
// or the system) the place is given back, and a queue without a thread of its own runs its tasks on the
// posting thread; otherwise one of its busy threads takes the task when it is free.
void BlockingPool::grow(Queue& queue, std::unique_lock<std::mutex>& lock)
{
    if (threads_.fetch_add(1) < limits_.max_threads) {
        ++queue.threads;
        lock.unlock();
        try {
            start_([this, &queue] { work(queue); });
            return;
        } catch (const std::system_error&) {
        }
        lock.lock();
        --queue.threads;
    }
    threads_--;
    while (queue.threads == 0 && !queue.tasks.empty()) {
        auto stranded = std::move(queue.tasks.front());
        queue.tasks.pop_front();
        queue.queued = queue.tasks.size();
        lock.unlock();
        stranded();
        lock.lock();
    }
}

void BlockingPool::work(Queue& queue)
{
    std::unique_lock lock(queue.mutex);
    for (;;) {
        if (queue.tasks.empty()) {
            ++queue.idle;
            lock.unlock();
            auto until = std::chrono::steady_clock::now() + look_for;
            while (queue.queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
                relax();
            lock.lock();
            bool woke = true;
            if (queue.tasks.empty()) {
                ++queue.sleeping;
                woke = queue.ready.wait_for(lock, limits_.idle_exit,
                                            [&] { return !queue.tasks.empty() || stopping_.load(); });
                --queue.sleeping;
            }
            --queue.idle;
            if (!woke || queue.tasks.empty()) {  // idle too long, or the pool is going away
                --queue.threads;
                lock.unlock();
                std::lock_guard exit(exit_mutex_);
                threads_--;
                exited_.notify_all();
                return;
            }
        }
        auto task = std::move(queue.tasks.front());
        queue.tasks.pop_front();
        queue.queued = queue.tasks.size();
        lock.unlock();
        task();
        lock.lock();
    }
}

// Never destroyed: detached threads may still wait on it while the process exits.
void post_blocking(std::function<void()> task)
{
    static auto* pool = new BlockingPool(BlockingPool::Limits{});
    pool->post(std::move(task));
}

}  // namespace kovo
