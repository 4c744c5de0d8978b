#include "http/deadline.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace kovo::http {

// The deadlines of one io_context, and the timer that looks them over.
class Sweep : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Sweep(asio::execution_context& context)
        : service(context), timer_(static_cast<asio::io_context&>(context))
    {
    }

    bool holds(const Deadline& d) const { return d.prev_ || head_ == &d; }

    void link(Deadline& d, Deadline::clock::duration resolution)
    {
        resolution_ = std::min(resolution_, resolution);
        d.prev_ = nullptr;
        d.next_ = head_;
        if (head_) head_->prev_ = &d;
        head_ = &d;
        tick();
    }

    void unlink(Deadline& d)
    {
        if (!holds(d)) return;
        (d.prev_ ? d.prev_->next_ : head_) = d.next_;
        if (d.next_) d.next_->prev_ = d.prev_;
        d.prev_ = d.next_ = nullptr;
        // Nothing left to look after: a pending tick would keep its io_context from running out of work.
        if (!head_ && ticking_) timer_.cancel();
    }

private:
    void shutdown() override { stopped_ = true; }

    // One wait at a time: a second would cancel the first, and the two could go on cancelling each other.
    void tick()
    {
        if (ticking_ || stopped_) return;
        ticking_ = true;
        timer_.expires_after(resolution_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            ticking_ = false;
            if (stopped_) return;
            if (!ec) look();
            if (head_) tick();  // also after a cancel, when a deadline was set again meanwhile
        });
    }

    // A deadline that fires is cleared first, so that `expired` may set it again.
    void look()
    {
        auto now = Deadline::clock::now();
        for (Deadline* d = head_; d;) {
            Deadline* next = d->next_;
            if (d->due_ <= now) {
                d->due_ = Deadline::clock::time_point::max();
                d->expired_(d->owner_);
            }
            d = next;
        }
    }

    asio::steady_timer timer_;
    Deadline* head_ = nullptr;
    Deadline::clock::duration resolution_ = Deadline::clock::duration::max();
    bool ticking_ = false;
    bool stopped_ = false;
};

Deadline::Deadline(const asio::any_io_executor& executor, clock::duration resolution, void (*expired)(void*),
                   void* owner)
    : sweep_(asio::use_service<Sweep>(asio::query(executor, asio::execution::context))), expired_(expired),
      owner_(owner), resolution_(resolution)
{
}

bool Deadline::linked() const { return sweep_.holds(*this); }

Deadline::~Deadline() { sweep_.unlink(*this); }

void Deadline::set(clock::time_point due)
{
    due_ = due;
    if (due != clock::time_point::max() && !linked()) sweep_.link(*this, resolution_);
}

}  // namespace kovo::http
