#include "http/websocket_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kovo::http {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Above any message a handler here expects; a larger one ends the connection with 1009 (too big).
constexpr std::size_t max_message = 1 << 20;

class Channel final : public MessageChannel {
public:
    explicit Channel(tcp::socket socket) : ws_(std::move(socket)), timer_(ws_.get_executor())
    {
        // Handshake and closing handshake are bounded; idleness is the handler's to judge (read's `within`).
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = beast::websocket::stream_base::none();
        ws_.set_option(timeouts);
        ws_.read_message_max(max_message);
    }

    asio::awaitable<boost::system::error_code> accept(const Request& req)
    {
        beast::http::request<beast::http::empty_body> head;
        head.method_string(req.method);
        head.target(req.target);
        head.version(11);
        for (const Header& field : req.headers) head.insert(field.name, field.value);
        auto [ec] = co_await ws_.async_accept(head, use_tuple);
        co_return ec;
    }

    asio::awaitable<Result<Message, std::error_code>> read(std::chrono::steady_clock::duration within) override
    {
        buffer_.clear();
        // A time-out that fired while the read was already done must not cut a later read.
        unsigned read = ++reads_;
        timed_out_ = false;
        timer_.expires_after(within);
        timer_.async_wait([this, read](boost::system::error_code ec) {
            if (ec || read != reads_) return;
            timed_out_ = true;
            // Only the read ends; the connection closes once the handler is done with its dictation, so
            // a client that sees the close finds what the handler held already given back.
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws_).cancel(ignored);
        });
        auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
        ++reads_;
        timer_.cancel();
        if (timed_out_) co_return std::make_error_code(std::errc::timed_out);
        if (ec) co_return std::error_code(ec);
        co_return Message{ws_.got_binary(),
                          std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size())};
    }

    asio::awaitable<std::error_code> send(std::string_view data, bool binary) override
    {
        ws_.binary(binary);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
        co_return std::error_code(ec);
    }

    asio::awaitable<void> close(std::uint16_t code) override
    {
        if (!ws_.is_open()) co_return;
        co_await ws_.async_close(websocket::close_reason(code), use_tuple);
    }

private:
    websocket::stream<tcp::socket> ws_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    unsigned reads_ = 0;
    bool timed_out_ = false;
};

}  // namespace

asio::awaitable<void> serve_websocket(tcp::socket socket, const Request& req,
                                      std::function<asio::awaitable<void>(MessageChannel&)> serve)
{
    Channel channel(std::move(socket));
    if (co_await channel.accept(req)) co_return;
    co_await serve(channel);
    co_await channel.close(1000);
}

}  // namespace kovo::http
