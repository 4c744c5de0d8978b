#pragma once
// An HTTP/2 test server on a private io_context thread, and bodies for it: a patterned source that can
// fail or run on without end, and a probe that sees how far it was pulled.

#include "http/sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kovo::testing {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Serves each accepted connection over HTTP/2, handing on the first bytes of the preface as already read.
class H2Server {
public:
    explicit H2Server(Handler handler)
        : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0})
    {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~H2Server()
    {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }

private:
    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(asio::ip::tcp::socket socket)
    {
        std::string preread(5, '\0');
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(preread), use_tuple);
        if (!ec) co_await http::serve_http2(std::move(socket), std::move(preread), handler_);
    }

    Handler handler_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

inline char pattern_at(std::size_t i) { return char('a' + (i * 7 + i / 4093) % 26); }

inline std::string pattern(std::size_t offset, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern_at(offset + i);
    return out;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds time)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, time);
    co_await timer.async_wait(use_tuple);
}

struct SourceProbe {
    std::atomic<std::size_t> fetched{0};
    std::atomic<bool> destroyed{false};
};

// A patterned body of `total` bytes in pieces that each take a trip through the executor; it fails
// after `fail_after` bytes if that is set, with an error or, when `throws`, an exception.
class PatternSource : public BodySource {
public:
    PatternSource(std::size_t total, std::size_t piece, SourceProbe* probe = nullptr,
                  std::size_t fail_after = std::string::npos, bool throws = false)
        : total_(total), piece_(piece), fail_after_(fail_after), throws_(throws), probe_(probe) {}
    ~PatternSource() override
    {
        if (probe_) probe_->destroyed = true;
    }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        if (sent_ >= fail_after_ && throws_) throw std::runtime_error("source bug");
        if (sent_ >= fail_after_) co_return std::make_error_code(std::errc::io_error);
        std::size_t size = std::min(piece_, total_ - sent_);
        buffer_ = pattern(sent_, size);
        sent_ += size;
        if (probe_) probe_->fetched += size;
        co_return std::string_view(buffer_);
    }

private:
    std::size_t total_, piece_, fail_after_, sent_ = 0;
    bool throws_;
    SourceProbe* probe_;
    std::string buffer_;
};

inline Response with_source(std::unique_ptr<BodySource> source)
{
    Response res;
    res.body = std::move(source);
    return res;
}

}  // namespace kovo::testing
