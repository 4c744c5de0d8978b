#pragma once
// The storage layer as the protocol sees it: its one header, and its names in this namespace.

#include "storage/storage.hpp"

namespace kovo::webdav {

using storage::as_collection;
using storage::DirectoryReader;
using storage::DirEntry;
using storage::entity_tag;
using storage::FsResult;
using storage::Kind;
using storage::Metadata;
using storage::ReadFile;
using storage::Storage;
using storage::Time;
using storage::TreeFailure;
using storage::TreeRemoval;
using storage::WriteFile;
using storage::WriteOptions;

}  // namespace kovo::webdav
