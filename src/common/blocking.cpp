#include "common/blocking.hpp"

#include "common/cpus.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <latch>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kovo {

namespace {

// How long a thread that ran out of tasks keeps looking before it sleeps: about one small file-system
// call and the hop back to a connection thread, so that a request's next trip (or the next request's)
// rarely needs a wake-up.
constexpr auto look_for = std::chrono::microseconds(50);

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

std::uint32_t* word(std::atomic<std::uint32_t>& state) { return reinterpret_cast<std::uint32_t*>(&state); }

// Sleeps while `state` holds `value`, for at most `limit`; wakes early for no reason at times.
void sleep_on(std::atomic<std::uint32_t>& state, std::uint32_t value, std::chrono::nanoseconds limit)
{
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((limit - secs).count())};
    ::syscall(SYS_futex, word(state), FUTEX_WAIT_PRIVATE, value, &timeout, nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& state) { ::syscall(SYS_futex, word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace

void BlockingPool::start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

BlockingPool::BlockingPool(Limits limits, StartThread start) : limits_(limits), start_(start) {}

BlockingPool::~BlockingPool()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    while (!idle_.empty()) {
        Seat* seat = idle_.back();
        idle_.pop_back();
        if (give(*seat, nullptr)) wake(seat->state);  // an empty task: leave
    }
    exited_.wait(lock, [this] { return threads_.load() == 0; });
}

// The seat's thread finds the task once it sees `given`; true when it sleeps and must be woken, which
// the caller does after releasing the lock. Seats outlive their threads, so a late wake-up meets a seat
// that is still there, and its thread (if any) finds no task and sleeps again.
bool BlockingPool::give(Seat& seat, std::function<void()> task)
{
    seat.task = std::move(task);
    return seat.state.exchange(given) == sleeping;
}

bool BlockingPool::give_to_idle(std::function<void()>& task, std::unique_lock<std::mutex>& lock)
{
    if (idle_.empty()) return false;
    Seat* seat = idle_.back();
    idle_.pop_back();
    bool asleep = give(*seat, std::move(task));
    lock.unlock();
    if (asleep) wake(seat->state);
    return true;
}

void BlockingPool::post(std::function<void()> task)
{
    std::unique_lock lock(mutex_);
    if (give_to_idle(task, lock)) return;
    if (threads_.load() >= limits_.max_threads) {  // a busy thread takes it when it is done
        tasks_.push_back(std::move(task));
        return;
    }
    // A new thread, its place counted before it starts and given back when none can be started.
    threads_++;
    Seat* seat = nullptr;
    if (free_seats_.empty()) {
        seats_.push_back(std::make_unique<Seat>());
        seat = seats_.back().get();
    } else {
        seat = free_seats_.back();
        free_seats_.pop_back();
    }
    seat->task = std::move(task);
    seat->state = given;
    lock.unlock();
    try {
        start_([this, seat] { work(*seat); });
        return;
    } catch (const std::system_error&) {
    }
    lock.lock();
    task = std::move(seat->task);
    free_seats_.push_back(seat);
    threads_--;
    if (give_to_idle(task, lock)) return;
    if (threads_.load() > 0) {
        tasks_.push_back(std::move(task));
        return;
    }
    lock.unlock();
    task();  // no thread is left that could take it
}

// Tasks until the pool goes away or none came for the idle time: the one given, then what waited.
void BlockingPool::work(Seat& seat)
{
    for (;;) {
        auto task = std::move(seat.task);
        seat.task = nullptr;
        if (!task) return leave(seat);
        task();
        task = nullptr;  // its captures go here, not under the lock
        std::unique_lock lock(mutex_);
        if (!tasks_.empty()) {
            seat.task = std::move(tasks_.front());
            tasks_.pop_front();
            continue;
        }
        if (stopping_) {
            lock.unlock();
            return leave(seat);
        }
        seat.state = looking;
        idle_.push_back(&seat);
        lock.unlock();
        if (!wait_for_task(seat)) {
            lock.lock();
            if (seat.state.load() == given) continue;  // given a task just now
            idle_.erase(std::find(idle_.begin(), idle_.end(), &seat));
            lock.unlock();
            return leave(seat);
        }
    }
}

// Looks for a moment, then sleeps until given a task (or the idle time is over: false).
bool BlockingPool::wait_for_task(Seat& seat)
{
    auto until = std::chrono::steady_clock::now() + look_for;
    while (seat.state.load(std::memory_order_acquire) != given) {
        if (std::chrono::steady_clock::now() >= until) break;
        relax();
    }
    std::uint32_t expected = looking;
    if (!seat.state.compare_exchange_strong(expected, sleeping)) return true;  // given meanwhile
    auto deadline = std::chrono::steady_clock::now() + limits_.idle_exit;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        sleep_on(seat.state, sleeping, deadline - now);
        if (seat.state.load(std::memory_order_acquire) == given) return true;
    }
}

void BlockingPool::leave(Seat& seat)
{
    std::lock_guard lock(mutex_);
    seat.state = looking;
    free_seats_.push_back(&seat);
    threads_--;
    exited_.notify_all();  // under the lock: the pool may be gone right after it is released
}

// Never destroyed: detached threads may still wait on it while the process exits.
void post_blocking(std::function<void()> task)
{
    static auto* pool = new BlockingPool(BlockingPool::Limits{});
    pool->post(std::move(task));
}

void for_each_part(std::size_t parts, const std::function<void(std::size_t)>& part)
{
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < parts; i = next++) part(i);
    };
    std::size_t helpers = std::min<std::size_t>(parts > 0 ? parts - 1 : 0, usable_cpus() - 1);
    std::latch done(static_cast<std::ptrdiff_t>(helpers));
    for (std::size_t i = 0; i < helpers; ++i) post_blocking([&] {
        work();
        done.count_down();
    });
    work();
    done.wait();
}

}  // namespace kovo
