#include "storage/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace kovo::storage {
namespace {

// The class comes from the errno whichever category carries it; an error without one is not implemented.
TEST(ErrorClass, ByErrnoInEitherCategoryElseNotImplemented)
{
    for (const auto* category : {&std::system_category(), &std::generic_category()}) {
        SCOPED_TRACE(category->name());
        EXPECT_EQ(error_class(std::error_code(ENOSPC, *category)), ErrorClass::insufficient_storage);
        EXPECT_EQ(error_class(std::error_code(ENOTEMPTY, *category)), ErrorClass::exists);
        EXPECT_EQ(error_class(std::error_code(EIO, *category)), ErrorClass::failure);
    }
    EXPECT_EQ(error_class(std::make_error_code(std::future_errc::broken_promise)), ErrorClass::not_implemented);
}

}  // namespace
}  // namespace kovo::storage
