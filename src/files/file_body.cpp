// Streams file ranges as a response body, a bounded piece at a time, reading one piece ahead.
#include "files/file_body.hpp"

#include "files/validators.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>

namespace kovo::files {

namespace {

// Each read is one trip to the blocking pool (16 KiB per system call there); big pieces cut the trips.
constexpr std::size_t piece_limit = 256 * 1024;
// A session with little room (a small HTTP/2 window) gets pieces of this size, and no read ahead.
constexpr std::size_t small_piece = 16 * 1024;

}  // namespace

FileBody::FileBody(std::unique_ptr<storage::ReadFile> file, FileBodyParts parts)
    : owned_(std::move(file)), parts_(std::move(parts))
{
}

asio::awaitable<storage::FsResult<Done>> FileBody::start()
{
    if (at_start()) co_return Done{};
    auto moved = co_await file().seek(parts_.ranges.front().first);
    if (moved) position_ = parts_.ranges.front().first;
    co_return moved;
}

// One coroutine per piece: the steps that need no waiting (a part header, a seek to where the file
// already is) are plain calls.
asio::awaitable<Result<std::string_view, std::error_code>> FileBody::next()
{
    piece_.clear();
    if (finished_) co_return std::string_view();
    std::size_t limit = std::clamp<std::uint64_t>(room(), small_piece, piece_limit);
    if (piece_.capacity() > 2 * limit) {  // a reader that slowed down keeps no large buffers
        piece_ = std::string();
        if (!ahead_.running()) ahead_.buffer() = std::string();
    }
    while (piece_.size() < limit) {
        if (index_ == parts_.ranges.size()) {
            if (parts_.multipart) piece_.append("\n--").append(multipart_boundary).append("--\n");
            finished_ = true;
            break;
        }
        const ByteRange& range = parts_.ranges[index_];
        if (!range_started_) {
            if (parts_.multipart) piece_.append(part_header(range));
            if (position_ != range.first) {
                if (auto moved = co_await file().seek(range.first); !moved) co_return moved.error();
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
        if (piece_.size() >= limit) break;  // a part header filled the piece
        // The read ahead's bytes when one runs (it was started for exactly this piece, into an empty
        // one), else read now.
        std::optional<storage::FsResult<std::size_t>> read;
        if (ahead_.running()) {
            read.emplace(co_await take_ahead());
        } else {
            std::size_t old = piece_.size(), n = std::min<std::uint64_t>(limit - old, remaining_);
            piece_.resize(old + n);
            read.emplace(co_await file().read(piece_.data() + old, n));
            piece_.resize(old + (*read ? **read : 0));
        }
        auto& got = *read;
        if (!got) co_return got.error();
        if (*got == 0) co_return std::make_error_code(std::errc::io_error);  // the file shrank meanwhile
        remaining_ -= *got;
        position_ += *got;
        // Only within a range: nothing else may use the file while a read ahead runs. Only when the
        // session can send that piece too, so nothing is read for a reader that does not take it.
        if (remaining_ > 0 && piece_.size() >= limit && room() / 2 >= limit) {
            auto executor = co_await asio::this_coro::executor;  // g++ 12 temporaries: see README
            read_ahead(executor, std::min<std::uint64_t>(limit, remaining_));
        }
    }
    co_return std::string_view(piece_);
}

// Waits for the read ahead; the piece's old storage takes the next one.
asio::awaitable<storage::FsResult<std::size_t>> FileBody::take_ahead()
{
    auto got = co_await ahead_.take();
    std::swap(piece_, ahead_.buffer());
    if (got) piece_.resize(*got);
    co_return got;
}

void FileBody::read_ahead(const asio::any_io_executor& executor, std::size_t n)
{
    ahead_.buffer().resize(n);
    if (!shared_) shared_ = std::move(owned_);
    auto read = [file = shared_](std::string& buffer) { return file->read(buffer.data(), buffer.size()); };
    ahead_.start(executor, std::move(read));
}

std::optional<FileSpan> FileBody::file_span() const
{
    bool untouched = index_ == 0 && !range_started_;
    if (!untouched || parts_.multipart || parts_.ranges.size() != 1) return std::nullopt;
    const ByteRange& range = parts_.ranges.front();
    return file().span(range.first, range.length());
}

std::string FileBody::part_header(const ByteRange& range) const
{
    return "\n--" + std::string(multipart_boundary) + "\nContent-Range: bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.last) + "/" + std::to_string(parts_.file_size) + "\nContent-Type: " +
           std::string(parts_.media_type) + "\n\n";
}

void add_whole_file(Response& res, std::string_view method, storage::OpenedFile opened)
{
    const storage::Metadata& meta = opened.meta;
    add_validators(res.headers, meta);
    res.headers.add("Content-Length", std::to_string(meta.size));
    if (method == "HEAD" || meta.size == 0) return;
    FileBodyParts whole{{{0, meta.size - 1}}, false, meta.size, {}};
    res.body = std::make_unique<FileBody>(std::move(opened.file), std::move(whole));
}

}  // namespace kovo::files
