#pragma once
// One operation in flight beside its caller: start the next one, take its result when it is needed, so
// that file work on the blocking pool overlaps the network (the read ahead of a GET body, the write
// behind of a PUT body, the next batch of a listing). Owns the buffer the operations work in.

#include "common/background.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kovo {

template <class T>
class InFlight {
public:
    // Where the next operation works: what the caller put there, or the storage of an earlier round, kept
    // so that each round reuses it. The caller's own while no operation runs, never while one does.
    std::string& buffer()
    {
        if (!buffer_) buffer_ = std::make_shared<std::string>();  // a caller that never reads ahead needs none
        return *buffer_;
    }

    bool running() const { return pending_ != nullptr; }

    // Starts op(buffer) (or op(), for operations that need no buffer) on `executor`. op returns an
    // awaitable<T> and owns (shares) whatever else it uses: an operation may outlive this object, whose
    // result is then dropped. One operation at a time.
    template <class Executor, class Op>
    void start(const Executor& executor, Op op)
    {
        buffer();
        auto task = [op = std::move(op), buffer = buffer_]() mutable {
            if constexpr (std::is_invocable_v<Op&, std::string&>) return op(*buffer);
            else return op();
        };
        pending_ = Background<T>::start(executor, std::move(task));
    }

    // Waits for the running operation and hands over its result; the buffer is the caller's again.
    asio::awaitable<T> take()
    {
        auto pending = std::exchange(pending_, nullptr);
        co_return co_await pending->result();
    }

private:
    std::shared_ptr<std::string> buffer_;  // shared with the operation
    std::shared_ptr<Background<T>> pending_;
};

}  // namespace kovo
