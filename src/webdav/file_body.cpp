// Streams file ranges as a response body, a bounded piece at a time.
#include "webdav/file_body.hpp"

#include <algorithm>

namespace kovo::webdav {

namespace {

// Each read is one trip to the blocking pool (16 KiB per system call there); big pieces cut the trips.
constexpr std::size_t piece_limit = 256 * 1024;

}  // namespace

FileBody::FileBody(std::unique_ptr<ReadFile> file, FileBodyParts parts)
    : file_(std::move(file)), parts_(std::move(parts))
{
}

asio::awaitable<FsResult<Done>> FileBody::start()
{
    if (parts_.ranges.empty() || parts_.ranges.front().first == position_) co_return Done{};
    auto moved = co_await file_->seek(parts_.ranges.front().first);
    if (moved) position_ = parts_.ranges.front().first;
    co_return moved;
}

asio::awaitable<Result<std::string_view, std::error_code>> FileBody::next()
{
    piece_.clear();
    if (finished_) co_return std::string_view();
    if (auto filled = co_await fill(); !filled) co_return filled.error();
    co_return std::string_view(piece_);
}

asio::awaitable<FsResult<Done>> FileBody::fill()
{
    while (piece_.size() < piece_limit) {
        if (index_ == parts_.ranges.size()) {
            if (parts_.multipart) piece_.append("\n--").append(multipart_boundary).append("--\n");
            finished_ = true;
            co_return Done{};
        }
        const ByteRange& range = parts_.ranges[index_];
        if (!range_started_) {
            if (parts_.multipart) piece_.append(part_header(range));
            if (position_ != range.first) {
                if (auto moved = co_await file_->seek(range.first); !moved) co_return moved.error();
                position_ = range.first;
            }
            remaining_ = range.length();
            range_started_ = true;
        }
        if (remaining_ == 0) {
            ++index_;
            range_started_ = false;
            continue;
        }
        std::size_t old = piece_.size();
        if (old >= piece_limit) break;  // a part header filled the piece
        std::size_t n = std::min<std::uint64_t>(piece_limit - old, remaining_);
        piece_.resize(old + n);
        auto got = co_await file_->read(piece_.data() + old, n);
        if (!got) co_return got.error();
        if (*got == 0) co_return std::make_error_code(std::errc::io_error);  // the file shrank meanwhile
        piece_.resize(old + *got);
        remaining_ -= *got;
        position_ += *got;
    }
    co_return Done{};
}

std::string FileBody::part_header(const ByteRange& range) const
{
    return "\n--" + std::string(multipart_boundary) + "\nContent-Range: bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.last) + "/" + std::to_string(parts_.file_size) + "\nContent-Type: " +
           parts_.media_type + "\n\n";
}

}  // namespace kovo::webdav
