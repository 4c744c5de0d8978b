#pragma once
// A WebSocket as a handler sees it once the transport has upgraded a request (Response::upgrade):
// whole messages in and out; the transport answers pings and knows nothing of what the messages mean.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace kovo {

namespace asio = boost::asio;

class MessageChannel {
public:
    struct Message {
        bool binary = false;
        std::string_view data;  // valid until the next read
    };

    virtual ~MessageChannel() = default;
    // The next whole message. Fails with errc::timed_out when none came within `within`: the channel
    // is then spent, and the connection closes without a close frame once the handler returns.
    virtual asio::awaitable<Result<Message, std::error_code>> read(std::chrono::steady_clock::duration within) = 0;
    virtual asio::awaitable<std::error_code> send(std::string_view data, bool binary) = 0;
    // Sends a close frame with `code` and waits for the peer's (bounded by the transport).
    virtual asio::awaitable<void> close(std::uint16_t code) = 0;
};

}  // namespace kovo
