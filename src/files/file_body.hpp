#pragma once
// A GET body pulled from an open file: the whole file, one range, or several as multipart/byteranges.

#include "common/in_flight.hpp"
#include "common/message.hpp"
#include "files/ranges.hpp"
#include "storage/storage.hpp"

#include <boost/container/small_vector.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kovo::files {

struct FileBodyParts {
    boost::container::small_vector<ByteRange, 1> ranges;  // in sending order; empty for an empty file
    bool multipart = false;         // each range gets a part header and the body a closing line
    std::uint64_t file_size = 0;    // for the part headers
    std::string_view media_type;    // likewise; from the table of media types
};

class FileBody : public BodySource {
public:
    FileBody(std::unique_ptr<storage::ReadFile> file, FileBodyParts parts);

    // Moves to the first byte to send; the answer is still open to change if this fails. Needless when
    // the body is at its start already.
    asio::awaitable<storage::FsResult<Done>> start();
    bool at_start() const { return parts_.ranges.empty() || parts_.ranges.front().first == position_; }

    // Pieces of about 256 KiB (down to 16 KiB when the session has less room), one file read each; the
    // read of the next piece of a range runs while the session sends this one, if it has room for both.
    // A file that ends early is an error, so the connection is cut rather than the length announced falsely.
    asio::awaitable<Result<std::string_view, std::error_code>> next() override;

    // A single range of a file with a descriptor, before anything was read.
    std::optional<FileSpan> file_span() const override;

private:
    asio::awaitable<storage::FsResult<std::size_t>> take_ahead();
    void read_ahead(const asio::any_io_executor& executor, std::size_t n);
    std::string part_header(const ByteRange& range) const;

    storage::ReadFile& file() const { return owned_ ? *owned_ : *shared_; }

    std::unique_ptr<storage::ReadFile> owned_;          // until a read ahead shares it
    std::shared_ptr<storage::ReadFile> shared_;         // with a read ahead, which may outlive the body
    InFlight<storage::FsResult<std::size_t>> ahead_;  // the read of the next piece, into the spare buffer
    FileBodyParts parts_;
    std::size_t index_ = 0;          // the range being sent
    std::uint64_t remaining_ = 0;    // its bytes still to read
    bool range_started_ = false;
    std::uint64_t position_ = 0;     // the file offset, to skip needless seeks
    bool finished_ = false;
    std::string piece_;
};

// Adds the file's validators and length to an answer and, unless the request is a HEAD, the whole file as
// its body.
void add_whole_file(Response& res, std::string_view method, storage::OpenedFile opened);

// The multipart boundary; fixed so that clients and tests can rely on it.
inline constexpr std::string_view multipart_boundary = "BOUNDARY";

}  // namespace kovo::files
