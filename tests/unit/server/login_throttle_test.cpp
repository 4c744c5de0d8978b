#include "server/login_throttle.hpp"

#include <gtest/gtest.h>

namespace {

using kovo::LoginThrottle;
using namespace std::chrono_literals;

const auto peer = boost::asio::ip::make_address("127.0.0.1");
const auto other = boost::asio::ip::make_address("192.0.2.7");
const LoginThrottle::Clock::time_point t0{1h};

// Delays of failures at t0 + each offset, in seconds.
std::vector<long> delays(LoginThrottle& throttle, const std::vector<double>& offsets, const boost::asio::ip::address& from = peer)
{
    std::vector<long> out;
    for (double s : offsets)
        out.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                          throttle.record_failure(from, t0 + std::chrono::duration_cast<LoginThrottle::Clock::duration>(
                                                                 std::chrono::duration<double>(s))))
                          .count());
    return out;
}

TEST(LoginThrottle, SlowsAfterTenFailuresInAMinuteUntilAQuietMinute)
{
    LoginThrottle throttle;
    // Ten free failures, then every one waits, also those spaced under a minute apart (each a second after
    // the one before, which was answered already).
    EXPECT_EQ(delays(throttle, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 50, 100, 159}),
              (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
    // Another peer is not slowed by the first one's failures.
    EXPECT_EQ(delays(throttle, {159}, other), std::vector<long>{0});
    // A minute without failures or answers still waiting (the last went out at 160): ten free ones again.
    EXPECT_EQ(delays(throttle, {220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230}),
              (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(LoginThrottle, TenFailuresSpreadOverMoreThanAMinuteStayFree)
{
    LoginThrottle throttle;
    std::vector<double> slow;
    for (int i = 0; i < 30; ++i) slow.push_back(i * 7.0);  // 30 failures, never 11 within 60 s
    EXPECT_EQ(delays(throttle, slow), std::vector<long>(30, 0));
    EXPECT_EQ(delays(throttle, {210, 211, 212}), (std::vector<long>{0, 0, 1}));  // 154 to 211: ten within 60 s
}

TEST(LoginThrottle, FailuresAtOnceAreAnsweredOneASecond)
{
    LoginThrottle throttle;
    delays(throttle, std::vector<double>(10, 0));
    // Five guesses at once, say on five connections: the last learns its answer five seconds later.
    EXPECT_EQ(delays(throttle, {0, 0, 0, 0, 0}), (std::vector<long>{1, 2, 3, 4, 5}));
    // One more 2.5 s later queues behind them; by 30 s the queue is out and the wait is a second again.
    EXPECT_EQ(delays(throttle, {2.5}), std::vector<long>{3});
    EXPECT_EQ(delays(throttle, {30}), std::vector<long>{1});
    // A minute after the last request, but with its answer still to go out, is not quiet.
    delays(throttle, std::vector<double>(70, 31));  // answered until 101 s
    EXPECT_EQ(delays(throttle, {95}), std::vector<long>{7});
    EXPECT_EQ(delays(throttle, {102 + 60}), std::vector<long>{0});
}

TEST(LoginThrottle, LoopbackAddressesAreOnePeer)
{
    using boost::asio::ip::make_address;
    struct Case {
        const char* address;
        const char* counted_as;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},       {"127.1.2.3", "127.0.0.1"},   {"::1", "127.0.0.1"},
        {"::ffff:127.9.9.9", "127.0.0.1"}, {"::ffff:192.0.2.7", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", "2001:db8::1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginThrottle::peer_of(make_address(c.address)), make_address(c.counted_as)) << c.address;

    LoginThrottle throttle;
    for (int i = 0; i < 10; ++i) delays(throttle, {0}, make_address("127.0.0." + std::to_string(i + 1)));
    EXPECT_EQ(delays(throttle, {0}, make_address("::1")), std::vector<long>{1});
    EXPECT_EQ(delays(throttle, {0}, other), std::vector<long>{0});
}

}  // namespace
