// Gathers a request body into large pieces and writes each behind the network.
#include "files/body_writer.hpp"

#include <boost/asio/this_coro.hpp>

namespace kovo::files {

namespace {

// Few trips to the pool per body, and at most two pieces held per request.
constexpr std::size_t piece_size = 256 * 1024;

}  // namespace

BodyWriter::BodyWriter(std::unique_ptr<storage::WriteFile> file) : file_(std::move(file)) {}

asio::awaitable<storage::FsResult<Done>> BodyWriter::add(std::string_view data)
{
    gathering_.append(data);
    if (gathering_.size() < piece_size) co_return Done{};
    co_return co_await start_write();
}

asio::awaitable<storage::FsResult<Done>> BodyWriter::flush()
{
    if (!gathering_.empty())
        if (auto started = co_await start_write(); !started) co_return started;
    co_return co_await finish_write();
}

asio::awaitable<void> BodyWriter::abandon()
{
    co_await finish_write();
    co_await file_->abandon();
}

// One write at a time, in order: the previous piece must be in the file before this one goes.
asio::awaitable<storage::FsResult<Done>> BodyWriter::start_write()
{
    if (auto previous = co_await finish_write(); !previous) co_return previous;
    std::swap(gathering_, writing_.buffer());  // gathering goes on in the storage of the last piece
    auto write = [file = file_](std::string& piece) { return file->write(piece); };
    auto executor = co_await asio::this_coro::executor;
    writing_.start(executor, std::move(write));
    co_return Done{};
}

asio::awaitable<storage::FsResult<Done>> BodyWriter::finish_write()
{
    if (!writing_.running()) co_return Done{};
    auto done = co_await writing_.take();
    writing_.buffer().clear();
    co_return done;
}

}  // namespace kovo::files
