#include "server/login_throttle.hpp"

#include "server/access.hpp"
#include "server/app_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovo {

asio::ip::address LoginThrottle::peer_of(const asio::ip::address& peer)
{
    static const asio::ip::address loopback = asio::ip::address_v4::loopback();
    if (peer.is_loopback()) return loopback;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        return v4.is_loopback() ? loopback : asio::ip::address(v4);
    }
    return peer;
}

LoginThrottle::Clock::duration LoginThrottle::record_failure(const asio::ip::address& address, Clock::time_point now)
{
    asio::ip::address peer = peer_of(address);
    std::lock_guard lock(mutex_);
    auto found = peers_.find(peer);
    if (found == peers_.end()) {
        if (peers_.size() >= sweep_at_) forget_quiet_peers(now);
        if (peers_.size() >= max_peers) return delay;
        found = peers_.emplace(peer, Peer{}).first;
    }
    Peer& p = found->second;
    bool quiet = now - std::max(p.last, p.answered) >= window;  // an answer still waiting is not quiet
    p.last = now;
    // In the queue: a second after the answer before it, which may itself still wait.
    auto queued = [&] {
        p.answered = std::max(now, p.answered) + delay;
        return p.answered - now;
    };
    if (p.slowed && !quiet) return queued();
    p.slowed = false;
    if (p.count == free_failures && now - p.recent[p.oldest] < window) {
        p.slowed = true;
        return queued();
    }
    p.recent[p.oldest] = now;
    p.oldest = (p.oldest + 1) % free_failures;
    p.count = std::min(p.count + 1, free_failures);
    return Clock::duration::zero();
}

// Peers quiet for a minute have nothing left to remember. Sweeping again only once the table has
// doubled keeps the cost per failure constant.
void LoginThrottle::forget_quiet_peers(Clock::time_point now)
{
    std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.last >= window; });
    sweep_at_ = std::max<std::size_t>(1024, 2 * peers_.size());
}

namespace {

asio::awaitable<Response> unauthorized_after(LoginThrottle::Clock::duration wait)
{
    auto executor = co_await asio::this_coro::executor;  // g++ 12 temporaries: see README
    asio::steady_timer timer(executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return unauthorized();
}

}  // namespace

std::optional<Answer> refuse_login(const AppState& state, const Request& req)
{
    if (check_basic_auth(state, req.headers)) return std::nullopt;
    // Without a peer address there is no key to count under.
    if (!req.peer || !req.headers.contains("authorization")) return unauthorized();
    auto wait = state.login_throttle->record_failure(req.peer->address(), LoginThrottle::Clock::now());
    if (wait > LoginThrottle::Clock::duration::zero()) return unauthorized_after(wait);
    return unauthorized();
}

}  // namespace kovo
