/*
 * Checks how error codes become an HTTP status and a decision to close the connection. Storage
 * errors go through fs_error and body transfer errors through io_error, which may treat the same
 * errno differently: ENOSPC gives 507 in the first and 502 in the second.
 */
#include "webdav/errors.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace kovo::webdav {
namespace {

struct ErrorCase {
    int code;
    int status;
    bool must_close;
};

// The refusals with 403, 404 and 405 keep the connection open; the other rows close it.
const ErrorCase fs_cases[] = {
    {EPERM, 403, false},        {EACCES, 403, false},  {ENOTDIR, 403, false}, {EISDIR, 403, false},
    {EROFS, 403, false},        {ENOENT, 404, false},  {EEXIST, 405, false},  {ENOTEMPTY, 405, false},
    {EXDEV, 502, true},         {EFBIG, 413, true},    {ENOSPC, 507, true},   {EMLINK, 507, true},
    {EDQUOT, 507, true},        {ENAMETOOLONG, 414, true}, {ENOSYS, 501, true}, {ELOOP, 508, true},
    {EIO, 500, true},           {EBUSY, 500, true},    {EINVAL, 500, true},
};

TEST(FsError, MapsErrnoToStatusAndClosing)
{
    for (const auto& c : fs_cases) {
        SCOPED_TRACE(c.code);
        // Both categories carry errno values and must give the same result. Pointers are used
        // because a category can't be copied.
        for (const auto* category : {&std::system_category(), &std::generic_category()}) {
            auto got = fs_error(std::error_code(c.code, *category));
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.must_close, c.must_close);
        }
    }
}

TEST(FsError, ErrorWithoutErrnoIsNotImplemented)
{
    // This code belongs to the future category, so its number must not be read as an errno.
    auto got = fs_error(std::make_error_code(std::future_errc::broken_promise));
    EXPECT_EQ(got.status, 501);
    EXPECT_TRUE(got.must_close);
}

// Unlike fs_error, a missing file closes the connection here, and EEXIST gives 409 instead of 405.
const ErrorCase io_cases[] = {
    {ENOENT, 404, true},    {EACCES, 403, true},     {EPERM, 403, true},      {EEXIST, 409, true},
    {ETIMEDOUT, 504, true}, {ECONNRESET, 502, true}, {ENOSPC, 502, true},
};

TEST(IoError, MapsByKindAndAlwaysCloses)
{
    for (const auto& c : io_cases) {
        SCOPED_TRACE(c.code);
        auto got = io_error(std::error_code(c.code, std::system_category()));
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.must_close, c.must_close);
    }
}

// Body read errors come from Asio as boost codes converted to std ones.
TEST(IoError, RecognisesConvertedAsioCodes)
{
    std::error_code timed_out = boost::system::error_code(boost::asio::error::timed_out);
    EXPECT_EQ(io_error(timed_out).status, 504);
    // Asio's end-of-file code has its own category and no errno, so it falls to the general 502.
    std::error_code eof = boost::system::error_code(boost::asio::error::eof);
    EXPECT_EQ(io_error(eof).status, 502);
}

}  // namespace
}  // namespace kovo::webdav
