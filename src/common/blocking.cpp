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
    ++queued_;
    if (hand_over(queue)) return;
    if (queue.threads > 0) {
        // A thread may be on its way back from its last task: worth a moment before starting another.
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + look_for / 5;
        while (queue.idle.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) relax();
        lock.lock();
        if (queue.tasks.empty() || hand_over(queue)) return;
    }
    lock.unlock();  // never two queues' locks at once
    if (wake_elsewhere(queue)) return;
    lock.lock();
    if (queue.tasks.empty() || hand_over(queue)) return;
    grow(queue, lock);
}

// Wakes a sleeping thread of another queue, which then takes the task from this one: threads are
// started only when none is free anywhere.
bool BlockingPool::wake_elsewhere(const Queue& busy)
{
    for (auto& other : queues_) {
        if (other.get() == &busy) continue;
        std::lock_guard lock(other->mutex);
        if (other->sleeping > other->wakeups) {
            ++other->wakeups;
            other->ready.notify_one();
            return true;
        }
    }
    return false;
}

// The first task of another queue, if any; its order among that queue's tasks is kept.
std::function<void()> BlockingPool::steal(const Queue& home)
{
    for (auto& other : queues_) {
        if (other.get() == &home || other->queued.load(std::memory_order_relaxed) == 0) continue;
        std::lock_guard lock(other->mutex);
        if (other->tasks.empty()) continue;
        auto task = std::move(other->tasks.front());
        other->tasks.pop_front();
        other->queued = other->tasks.size();
        --queued_;
        return task;
    }
    return {};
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
    while (queue.threads == 0 && !queue.tasks.empty()) run_next(queue, lock);
}

void BlockingPool::run_next(Queue& queue, std::unique_lock<std::mutex>& lock)
{
    auto task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    queue.queued = queue.tasks.size();
    --queued_;
    lock.unlock();
    task();
    lock.lock();
}

// Its own queue's tasks first, then other queues'; sleeps on its own queue, where a post to another
// queue may wake it too.
void BlockingPool::work(Queue& queue)
{
    std::unique_lock lock(queue.mutex);
    for (;;) {
        if (queue.tasks.empty()) {
            lock.unlock();
            if (auto task = steal(queue)) {
                task();
                lock.lock();
                continue;
            }
            ++queue.idle;
            auto until = std::chrono::steady_clock::now() + look_for;
            while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) relax();
            lock.lock();
            bool woke = true;
            if (queue.tasks.empty() && queued_.load() == 0) {
                ++queue.sleeping;
                woke = queue.ready.wait_for(lock, limits_.idle_exit, [&] {
                    return !queue.tasks.empty() || queue.wakeups > 0 || stopping_.load();
                });
                --queue.sleeping;
                if (queue.wakeups > 0) --queue.wakeups;
            }
            --queue.idle;
            if (queue.tasks.empty() && woke && !stopping_) continue;  // woken for another queue's task
            if (!woke || queue.tasks.empty()) {  // idle too long, or the pool is going away
                --queue.threads;
                lock.unlock();
                std::lock_guard exit(exit_mutex_);
                threads_--;
                exited_.notify_all();
                return;
            }
        }
        run_next(queue, lock);
    }
}

// Never destroyed: detached threads may still wait on it while the process exits.
void post_blocking(std::function<void()> task)
{
    static auto* pool = new BlockingPool(BlockingPool::Limits{});
    pool->post(std::move(task));
}

}  // namespace kovo
