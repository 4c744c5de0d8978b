#pragma once
// "etag" and "last-modified" of a file, written as WebDAV's GET and PUT write them.

#include "common/message.hpp"
#include "storage/storage.hpp"

namespace kovo::fileapi {

void add_validators(Headers& headers, const storage::Metadata& meta);

}  // namespace kovo::fileapi
