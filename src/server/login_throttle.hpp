#pragma once
// Slows password guessing: after 10 refused logins from one peer within a minute, every further refused
// login waits a second before its 401 goes out, until a minute passes without one. The waits of one peer
// queue up behind each other, so that guessing over many connections or streams at once gains nothing:
// a slowed peer learns of one wrong password a second. All of the loopback addresses are one peer, as any
// local process can bind any of them. A correct password is answered at once, so the owner is never locked
// out by someone else's guessing. The wait is a timer on the request's own task; no thread blocks.

#include "common/message.hpp"
#include "common/result.hpp"
#include "server/app_state.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace kovo {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t free_failures = 10;
    static constexpr Clock::duration window = std::chrono::seconds(60);
    static constexpr Clock::duration delay = std::chrono::seconds(1);

    // Records a refused login from `peer` at `now`; gives how long its answer is to wait.
    Clock::duration record_failure(const asio::ip::address& peer, Clock::time_point now);

    // The address whose failures `peer`'s count towards.
    static asio::ip::address peer_of(const asio::ip::address& peer);

private:
    // Remembering this many peers at once, a new one is slowed from its first failure.
    static constexpr std::size_t max_peers = 65536;

    struct Peer {
        std::array<Clock::time_point, free_failures> recent{};  // ring of the latest failures
        std::size_t oldest = 0;                                  // next slot to overwrite
        std::size_t count = 0;
        Clock::time_point last{};
        Clock::time_point answered{};  // when the latest slowed failure is answered
        bool slowed = false;
    };
    void forget_quiet_peers(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<asio::ip::address, Peer, IpHash> peers_;
    std::size_t sweep_at_ = 1024;
};

// Basic authentication with the throttle: a refused request that carried credentials counts as a failure
// (one without any is a client asking for the challenge, not a guess) and may wait before it is answered.
// None when the login passes, else the 401 answer.
std::optional<Answer> refuse_login(const AppState& state, const Request& req);

}  // namespace kovo
