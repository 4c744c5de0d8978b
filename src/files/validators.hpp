#pragma once
// "last-modified" and "etag" of a file, as every answer about a file writes them.

#include "common/message.hpp"
#include "storage/storage.hpp"

namespace kovo::files {

void add_validators(Headers& headers, const storage::Metadata& meta);

}  // namespace kovo::files
