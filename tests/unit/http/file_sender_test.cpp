// HTTP/1 answers whose body is a stretch of an open file: sent with sendfile, whole, to slow readers too,
// and cut off (not padded or hung) when the file is shorter than announced.

#include "http/file_sender.hpp"
#include "http/server.hpp"
#include "storage/file_pages.hpp"
#include "support/loopback_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kovo::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;

std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i * 7 % 26);
    return out;
}

std::atomic<int> pulls{0};

// A file stretch that can also be pulled, so that a session ignoring the span still sends it right.
class FileSource : public BodySource {
public:
    FileSource(int fd, FileSpan span) : fd_(fd), pages_(fd), span_(span) { span_.pages = &pages_; }
    ~FileSource() override { ::close(fd_); }

    std::optional<FileSpan> file_span() const override { return span_; }
    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        ++pulls;
        piece_.resize(65536);
        auto n = ::pread(fd_, piece_.data(), piece_.size(), static_cast<off_t>(span_.offset + sent_));
        piece_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        sent_ += piece_.size();
        co_return std::string_view(piece_);
    }

private:
    int fd_;
    storage::fs::DescriptorPages pages_;
    FileSpan span_;
    std::uint64_t sent_ = 0;
    std::string piece_;
};

const std::string content = pattern(9 << 20);
std::string file_name;

std::uint64_t number(std::string_view target, std::string_view key)
{
    auto at = target.find(key);
    std::uint64_t n = 0;
    std::from_chars(target.data() + at + key.size(), target.data() + target.size(), n);
    return n;
}

// GET /file?offset=O&length=L: the span [O, O+L) of the file, announced as L bytes.
asio::awaitable<Response> file_handler(Request& req)
{
    FileSpan span{::open(file_name.c_str(), O_RDONLY | O_CLOEXEC), number(req.target, "offset="),
                  number(req.target, "length=")};
    Response res;
    res.headers.add("Content-Length", std::to_string(span.length));
    res.body = std::make_unique<FileSource>(span.fd, span);
    co_return res;
}

class FileSender : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        file_name = (std::filesystem::temp_directory_path() / "kovo-file-sender-XXXXXX").string();
        int fd = ::mkstemp(file_name.data());
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
        server_ = new Server(1);
        port_ = server_->listen({asio::ip::make_address("127.0.0.1"), 0}).port();
        thread_ = new std::thread([] { server_->run(file_handler); });
    }
    static void TearDownTestSuite()
    {
        server_->stop();
        thread_->join();
        delete thread_;
        delete server_;
        std::filesystem::remove(file_name);
    }

    static inline Server* server_ = nullptr;
    static inline std::thread* thread_ = nullptr;
    static inline std::uint16_t port_ = 0;
};

std::string get(std::uint64_t offset, std::uint64_t length, std::string_view method = "GET")
{
    return std::string(method) + " /file?offset=" + std::to_string(offset) + "&length=" + std::to_string(length) +
           " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Drops the file's pages from the page cache: sending them then waits on the disk, on the pool.
void evict()
{
    int fd = ::open(file_name.c_str(), O_RDONLY);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
}

TEST_F(FileSender, SendsTheSpanWholeAndKeepsTheConnection)
{
    struct Case {
        std::uint64_t offset, length;
        bool pulled;  // small bodies are copied, which needs no trip to the pool when cached
        bool evicted;
    };
    const Case cases[] = {
        {0, 4096, true, false},
        {1000, (1 << 20) + 123, false, false},
        {5, content.size() - 5, false, false},
        {3, content.size() - 3, false, true},
    };
    Client c(port_);
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.offset) + "+" + std::to_string(test.length) +
                     (test.evicted ? " evicted" : ""));
        if (test.evicted) evict();
        pulls = 0;
        c.send(get(test.offset, test.length));
        auto reply = c.reply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.body == content.substr(test.offset, test.length));
        EXPECT_EQ(pulls > 0, test.pulled);
    }
    c.send(get(0, 1 << 20, "HEAD"));
    auto head = c.reply(true);
    EXPECT_EQ(*head.field("content-length"), std::to_string(1 << 20));
    c.send(get(0, 3));
    EXPECT_EQ(c.reply().body, content.substr(0, 3));  // nothing of the HEAD answer's body came
}

// The reader takes its time: the socket's buffer fills, the pool thread gives the wait back, the
// connection waits for room and goes on.
TEST_F(FileSender, SlowReaderGetsEverything)
{
    Client c(port_);
    c.send(get(0, content.size()));
    std::this_thread::sleep_for(300ms);
    auto reply = c.reply();
    EXPECT_TRUE(reply.body == content);
}

// A file that shrank after its length was announced ends the connection short of that length.
TEST_F(FileSender, FileShorterThanAnnouncedCutsTheConnection)
{
    Client c(port_);
    c.send(get(content.size() - 300000, 600000));
    EXPECT_THROW(c.reply(), std::runtime_error);
}

}  // namespace
}  // namespace kovo::http
