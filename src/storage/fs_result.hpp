#pragma once
// The result of a storage call: a value, or the system's error code.

#include "common/result.hpp"

#include <system_error>

namespace kovo::storage {

template <class T>
using FsResult = Result<T, std::error_code>;

}  // namespace kovo::storage
