#include "common/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kovo {

namespace {

constexpr int max_threads = 512;
constexpr auto idle_exit = std::chrono::seconds(30);  // idle threads leave, so an idle server stays small

class BlockingPool {
public:
    void post(std::function<void()> task)
    {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        if (tasks_.size() > static_cast<std::size_t>(idle_) && threads_ < max_threads) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool woke = ready_.wait_for(lock, idle_exit, [this] { return !tasks_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    int threads_ = 0;
    int idle_ = 0;
};

// Never destroyed: detached threads may still wait on it while the process exits.
BlockingPool& pool()
{
    static auto* instance = new BlockingPool;
    return *instance;
}

}  // namespace

void post_blocking(std::function<void()> task) { pool().post(std::move(task)); }

}  // namespace kovo
