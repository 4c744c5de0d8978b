// A GET body sizes its pieces and its read ahead by the room the session has to send them.

#include "files/file_body.hpp"

#include "../support/in_process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kovo::files {
namespace {

using storage::FsResult;
using storage::Metadata;
using storage::ReadFile;

using kovo::testing::run;

// A file of `size` bytes that records the size of every read asked of it.
class RecordingFile : public ReadFile {
public:
    RecordingFile(std::uint64_t size, std::shared_ptr<std::vector<std::size_t>> reads) : size_(size), reads_(reads) {}
    asio::awaitable<FsResult<std::size_t>> read(char* buf, std::size_t n) override
    {
        reads_->push_back(n);
        std::size_t got = std::min<std::uint64_t>(n, size_ - at_);
        std::fill(buf, buf + got, 'f');
        at_ += got;
        co_return got;
    }
    asio::awaitable<FsResult<Done>> seek(std::uint64_t offset) override
    {
        at_ = offset;
        co_return Done{};
    }
    asio::awaitable<FsResult<Metadata>> metadata() override { co_return Metadata{}; }

private:
    std::uint64_t size_, at_ = 0;
    std::shared_ptr<std::vector<std::size_t>> reads_;
};

struct RoomCase {
    const char* name;
    std::uint64_t room;
    std::size_t piece;                // the first piece's size
    std::vector<std::size_t> reads;   // what the file was asked for meanwhile (a read ahead included)
};

TEST(FileBody, PiecesAndReadAheadFollowTheRoom)
{
    constexpr std::size_t KiB = 1024;
    const RoomCase cases[] = {
        {"no bound (HTTP/1)", std::numeric_limits<std::uint64_t>::max(), 256 * KiB, {256 * KiB, 256 * KiB}},
        {"room for two pieces", 512 * KiB, 256 * KiB, {256 * KiB, 256 * KiB}},
        {"room for one piece: no read ahead", 300 * KiB, 256 * KiB, {256 * KiB}},
        {"a small window: a piece that size", 40 * KiB, 40 * KiB, {40 * KiB}},
        {"no window: one small piece, nothing ahead", 0, 16 * KiB, {16 * KiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<std::vector<std::size_t>>();
        FileBodyParts parts;
        parts.ranges = {ByteRange{0, (2 << 20) - 1}};
        parts.file_size = 2 << 20;
        FileBody body(std::make_unique<RecordingFile>(2 << 20, reads), std::move(parts));
        body.set_room(c.room);
        auto piece = run([&]() -> asio::awaitable<std::size_t> {
            auto next = co_await body.next();
            co_return next ? next->size() : 0;
        }());
        EXPECT_EQ(piece, c.piece);
        EXPECT_EQ(*reads, c.reads);
    }
}

}  // namespace
}  // namespace kovo::files
