#include "files/error_statuses.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace kovo::files {
namespace {

std::error_code errno_code(int code) { return std::error_code(code, std::system_category()); }

// An operation's own row changes the status of its class only; whether the connection closes stays
// with the class.
TEST(FsError, OwnRowsChangeTheStatusOfTheirClassOnly)
{
    constexpr ClassStatus own[] = {{storage::ErrorClass::not_found, 409}, {storage::ErrorClass::is_remote, 500}};
    const struct {
        int code;
        int status;
        bool must_close;
    } cases[] = {
        {ENOENT, 409, false}, {EXDEV, 500, true},  // own rows
        {EEXIST, 405, false}, {ENOSPC, 507, true},  // shared ones
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto got = storage_status(errno_code(c.code), own);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.must_close, c.must_close);
    }
}

TEST(FsError, ErrorWithoutErrnoIsNotImplemented)
{
    auto got = storage_status(std::make_error_code(std::future_errc::broken_promise));
    EXPECT_EQ(got.status, 501);
    EXPECT_TRUE(got.must_close);
}

struct ErrorCase {
    int code;
    int status;
    bool must_close;
};

const ErrorCase io_cases[] = {
    {ENOENT, 404, true},    {EACCES, 403, true},     {EPERM, 403, true},      {EEXIST, 409, true},
    {ETIMEDOUT, 504, true}, {ECONNRESET, 502, true}, {ENOSPC, 502, true},
};

TEST(IoError, MapsByKindAndAlwaysCloses)
{
    for (const auto& c : io_cases) {
        SCOPED_TRACE(c.code);
        auto got = io_error(errno_code(c.code));
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.must_close, c.must_close);
    }
}

// Body read errors come from Asio as boost codes converted to std ones.
TEST(IoError, RecognisesConvertedAsioCodes)
{
    std::error_code timed_out = boost::system::error_code(boost::asio::error::timed_out);
    EXPECT_EQ(io_error(timed_out).status, 504);
    std::error_code eof = boost::system::error_code(boost::asio::error::eof);
    EXPECT_EQ(io_error(eof).status, 502);
}

}  // namespace
}  // namespace kovo::files
