// The content directory on the local file system; every call runs on the blocking pool.
#include "webdav/storage.hpp"

#include "common/blocking.hpp"

#include <cerrno>

namespace kovo::webdav {

namespace {

// Turns resource paths into names under one content directory, and answers each awaitable file
// operation with this ENOSYS error. Those operations use none of their arguments and await
// nothing; the error reaches the caller as the result value, not as an exception.
std::error_code not_yet() { return std::error_code(ENOSYS, std::system_category()); }

}  // namespace

std::optional<std::string> entity_tag(const Metadata&) { return std::nullopt; }

// The directory is kept exactly as given, since file_path adds the separating slash itself.
Storage::Storage(std::string content_dir) : root_(std::move(content_dir)) {}

// Slashes are stripped from both ends only, and the text between them is kept unchanged. With root
// "/data", both "/a/b" and "/a/b/" give "/data/a/b", so a collection and its slashless form share
// one name.
std::string Storage::file_path(std::string_view resource_path) const
{
    while (!resource_path.empty() && resource_path.front() == '/') resource_path.remove_prefix(1);
    while (!resource_path.empty() && resource_path.back() == '/') resource_path.remove_suffix(1);
    // An empty path or one made only of slashes names the root, returned without a trailing slash.
    if (resource_path.empty()) return root_;
    return root_ + "/" + std::string(resource_path);
}

asio::awaitable<FsResult<Metadata>> Storage::metadata(std::string_view) const { co_return not_yet(); }
asio::awaitable<FsResult<Metadata>> Storage::link_metadata(std::string_view) const { co_return not_yet(); }
asio::awaitable<FsResult<std::unique_ptr<DirectoryReader>>> Storage::open_directory(std::string_view) const
{
    co_return not_yet();
}
asio::awaitable<FsResult<std::unique_ptr<ReadFile>>> Storage::open_read(std::string_view) const
{
    co_return not_yet();
}
asio::awaitable<FsResult<std::unique_ptr<WriteFile>>> Storage::open_write(std::string_view, WriteOptions) const
{
    co_return not_yet();
}
asio::awaitable<FsResult<Done>> Storage::make_directory(std::string_view) const { co_return not_yet(); }
asio::awaitable<FsResult<Done>> Storage::remove_file(std::string_view) const { co_return not_yet(); }
asio::awaitable<FsResult<Done>> Storage::remove_directory(std::string_view) const { co_return not_yet(); }
asio::awaitable<FsResult<Done>> Storage::rename(std::string_view, std::string_view, bool) const
{
    co_return not_yet();
}
asio::awaitable<FsResult<Done>> Storage::copy_file(std::string_view, std::string_view) const
{
    co_return not_yet();
}

}  // namespace kovo::webdav
