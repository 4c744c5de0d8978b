#include "common/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kovo {
namespace {

using namespace std::chrono_literals;

// Waits until cond() holds, for at most a few seconds.
template <class Cond>
bool eventually(Cond cond)
{
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

TEST(BlockingPool, GrowsToItsLimitForBlockedTasksAndRunsTheRestLater)
{
    BlockingPool pool({.max_threads = 4, .idle_exit = 10s});
    std::latch release(1);
    std::atomic<int> started{0}, done{0};
    for (int i = 0; i < 8; ++i)
        pool.post([&] {
            ++started;
            release.wait();
            ++done;
        });
    EXPECT_TRUE(eventually([&] { return started == 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started, 4) << "no more threads than the limit";
    EXPECT_EQ(pool.threads(), 4);
    release.count_down();
    EXPECT_TRUE(eventually([&] { return done == 8; }));
}

TEST(BlockingPool, OneThreadServesTasksThatArriveOneAtATime)
{
    BlockingPool pool({.max_threads = 512, .idle_exit = 10s});
    for (int i = 0; i < 2000; ++i) {
        std::promise<void> ran;
        pool.post([&] { ran.set_value(); });
        ran.get_future().wait();
    }
    // A thread may still be on its way back from the last task when the next arrives (longer on a
    // loaded machine), so a few more may start; never one per task.
    EXPECT_LE(pool.threads(), 64) << "a free thread is looked for before another is started";
}

TEST(BlockingPool, AnIdleThreadTakesTheTaskOfAnyPoster)
{
    BlockingPool pool({.max_threads = 8, .idle_exit = 10s});
    auto post_and_wait = [&] {
        std::promise<void> ran;
        pool.post([&] { ran.set_value(); });
        ran.get_future().wait();
    };
    post_and_wait();
    std::this_thread::sleep_for(5ms);  // the thread goes to sleep
    std::thread(post_and_wait).join();
    EXPECT_EQ(pool.threads(), 1);
}

// Posters on several threads, tasks that end at once and threads that leave as soon as they are idle:
// every task is run, none waits for a wake-up that never comes.
TEST(BlockingPool, NoTaskIsLostBetweenPostersAndThreadsThatComeAndGo)
{
    for (std::chrono::milliseconds idle_exit : {1ms, 10'000ms}) {
        BlockingPool pool({.max_threads = 6, .idle_exit = idle_exit});
        constexpr int posters = 6, each = 5000;
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < each; ++i) {
                    pool.post([&] { ++done; });
                    if ((i + p) % 1000 == 0) std::this_thread::sleep_for(2ms);  // let threads sleep and leave
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(eventually([&] { return done == posters * each; })) << done << " with " << idle_exit.count() << " ms";
    }
}

TEST(BlockingPool, IdleThreadsLeave)
{
    BlockingPool pool({.max_threads = 8, .idle_exit = 50ms});
    std::latch release(1);
    for (int i = 0; i < 4; ++i) pool.post([&] { release.wait(); });
    EXPECT_TRUE(eventually([&] { return pool.threads() == 4; }));
    release.count_down();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "a thread starts again";
}

TEST(BlockingPool, TasksOfOnePosterStartInOrder)
{
    BlockingPool pool({.max_threads = 1, .idle_exit = 10s});
    std::vector<int> order;
    std::promise<void> last;
    for (int i = 0; i < 100; ++i)
        pool.post([&, i] {
            order.push_back(i);
            if (i == 99) last.set_value();
        });
    last.get_future().wait();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// The system may refuse a thread; nothing posted may be lost, nor the refused thread's place.
std::atomic<int> refusals{0};
void refuse_some(std::function<void()> body)
{
    if (refusals > 0) {
        --refusals;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    BlockingPool::start_detached(std::move(body));
}

TEST(BlockingPool, ARefusedThreadLosesNeitherTheTaskNorItsPlace)
{
    BlockingPool pool({.max_threads = 2, .idle_exit = 10s}, refuse_some);
    refusals = 1;
    bool ran_here = false;
    auto poster = std::this_thread::get_id();
    pool.post([&] { ran_here = std::this_thread::get_id() == poster; });
    EXPECT_TRUE(ran_here) << "with no thread to run it, it runs on the posting thread";
    EXPECT_EQ(pool.threads(), 0);

    std::latch release(1);
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i)
        pool.post([&] {
            ++started;
            release.wait();
        });
    EXPECT_TRUE(eventually([&] { return started == 2; })) << "both places are still there";
    release.count_down();
    EXPECT_TRUE(eventually([&] { return started == 3; }));
}

}  // namespace
}  // namespace kovo

// Every part runs once, whatever their number against the threads', and all have run on return.
TEST(ForEachPart, RunsEachPartOnceAndReturnsWhenAllAreDone)
{
    for (std::size_t parts : {0, 1, 3, 1000}) {
        std::vector<std::atomic<int>> runs(parts);
        kovo::for_each_part(parts, [&](std::size_t i) { runs[i]++; });
        for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(runs[i].load(), 1) << i << " of " << parts;
    }
}
