#include "server/login_throttle.hpp"

#include <gtest/gtest.h>

namespace {

using kovo::LoginThrottle;
using namespace std::chrono_literals;

const auto peer = boost::asio::ip::make_address("127.0.0.1");
const auto other = boost::asio::ip::make_address("127.0.0.5");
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
    // Ten free failures, then every one waits, also those spaced under a minute apart.
    EXPECT_EQ(delays(throttle, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 50, 100, 159}),
              (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
    // Another peer is not slowed by the first one's failures.
    EXPECT_EQ(delays(throttle, {159}, other), std::vector<long>{0});
    // A minute without failures: ten free ones again.
    EXPECT_EQ(delays(throttle, {219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229}),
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

}  // namespace
