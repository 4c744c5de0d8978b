#include "http/deadline.hpp"

namespace kovo::http {

struct Deadline::State {
    explicit State(const asio::any_io_executor& executor, std::function<void()> expired)
        : timer(executor), expired(std::move(expired))
    {
    }
    asio::steady_timer timer;
    std::function<void()> expired;  // empty once the owner is gone
    clock::time_point due = clock::time_point::max();
    clock::time_point armed = clock::time_point::max();  // when the pending wait ends
};

Deadline::Deadline(const asio::any_io_executor& executor, std::function<void()> expired)
    : state_(std::make_shared<State>(executor, std::move(expired)))
{
}

Deadline::~Deadline()
{
    state_->expired = nullptr;
    state_->timer.cancel();
}

Deadline::clock::time_point Deadline::due() const { return state_->due; }

void Deadline::set(clock::time_point due)
{
    State& s = *state_;
    s.due = due;
    if (due >= s.armed) return;  // the pending wait ends first and looks again
    s.armed = due;
    s.timer.expires_at(due);  // ends the pending wait, whose handler then does nothing
    wait(state_);
}

void Deadline::wait(const std::shared_ptr<State>& state)
{
    state->timer.async_wait([state](const boost::system::error_code& ec) {
        if (ec || !state->expired) return;
        state->armed = clock::time_point::max();
        if (clock::now() >= state->due) {
            state->due = clock::time_point::max();
            state->expired();
        }
        if (state->expired && state->due != clock::time_point::max() && state->due < state->armed) {
            state->armed = state->due;
            state->timer.expires_at(state->due);
            wait(state);
        }
    });
}

}  // namespace kovo::http
