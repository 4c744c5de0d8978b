#pragma once
// A request body on its way into a file: gathered into pieces of about 256 KiB, each written on the
// blocking pool while the next one is received.

#include "common/in_flight.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kovo::files {

class BodyWriter {
public:
    explicit BodyWriter(std::unique_ptr<storage::WriteFile> file);

    // Takes a copy of data. A failed write shows in a later add() or in flush().
    asio::awaitable<storage::FsResult<Done>> add(std::string_view data);
    // Writes what is gathered and waits until every write is done; the file may then be committed.
    asio::awaitable<storage::FsResult<Done>> flush();
    // Waits for the write under way, then abandons the file (see storage::WriteFile::abandon).
    asio::awaitable<void> abandon();
    storage::WriteFile& file() { return *file_; }

private:
    asio::awaitable<storage::FsResult<Done>> start_write();
    asio::awaitable<storage::FsResult<Done>> finish_write();

    std::shared_ptr<storage::WriteFile> file_;  // shared with a write under way, which may outlive the writer
    std::string gathering_;
    InFlight<storage::FsResult<Done>> writing_;  // the write of the last full piece, which sits in its buffer
};

}  // namespace kovo::files
