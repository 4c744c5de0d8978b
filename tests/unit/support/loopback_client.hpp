#pragma once
// A blocking loopback HTTP/1 client for transport tests: raw bytes out, parsed answers in.

#include "common/message.hpp"
#include "support/field.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovo::testing {

struct Reply {
    int status = 0;
    std::vector<Field> fields;
    std::string body;

    // Returns the first match, ignoring case, or null. The pointer refers into this reply and ends
    // with it.
    const std::string* field(std::string_view name) const
    {
        for (const auto& f : fields)
            if (iequals(f.name, name)) return &f.value;
        return nullptr;
    }
    int count(std::string_view name) const
    {
        int n = 0;
        for (const auto& f : fields) n += iequals(f.name, name);
        return n;
    }
};

// A blocking loopback client; every read gives up after a few seconds so no test can hang.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    // The destructor closes the descriptor, so a copy would close it twice.
    Client(const Client&) = delete;
    ~Client() { ::close(fd_); }

    void send(std::string_view bytes)
    {
        // One send may take only part of the bytes, so the rest is offered again until none is
        // left.
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // True when the server has closed its side: end of stream with no bytes left unread. A receive that
    // times out (5 s) is no end: a server that hangs is not taken for one that closed.
    bool closed()
    {
        return buffer_.empty() && !more() && ended_;
    }

    // Exactly n bytes as they arrive, for answers that are not HTTP/1.
    std::string receive(std::size_t n) { return take_exactly(n); }

    Reply reply(bool to_head = false)
    {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!more()) throw std::runtime_error("no complete head in: " + buffer_);
        Reply r;
        std::string fields = take(end + 4);
        // The three status digits follow the nine characters of "HTTP/1.1 ".
        r.status = std::stoi(fields.substr(9, 3));
        // `end` is where the last line's CRLF starts. With "HTTP/1.1 200 OK" and no fields, `end`
        // is 15 and `at` starts at 17, so the loop is skipped.
        for (std::size_t at = fields.find("\r\n") + 2; at < end;) {
            auto line_end = fields.find("\r\n", at);
            auto line = fields.substr(at, line_end - at);
            auto colon = line.find(':');
            // Skips the colon and exactly one space, so fields are expected in the form "Name:
            // value".
            r.fields.push_back({line.substr(0, colon), line.substr(colon + 2)});
            at = line_end + 2;
        }
        // These answers have no body whatever their fields say; waiting for one would stall or
        // consume the next answer.
        if (to_head || r.status < 200 || r.status == 204 || r.status == 304) return r;
        if (const auto* te = r.field("transfer-encoding"); te && *te == "chunked") {
            r.body = dechunk();
        } else if (const auto* length = r.field("content-length")) {
            r.body = take_exactly(std::stoul(*length));
        } else {
            // With neither chunking nor a length, the body runs until no more bytes come.
            while (more()) {}
            r.body = take(buffer_.size());
        }
        return r;
    }

private:
    bool more()
    {
        char chunk[65536];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        ended_ = n == 0;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::string take(std::size_t n)
    {
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    std::string take_exactly(std::size_t n)
    {
        while (buffer_.size() < n)
            if (!more()) throw std::runtime_error("body cut short");
        return take(n);
    }
    std::string take_line()
    {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos)
            if (!more()) throw std::runtime_error("chunk line cut short");
        std::string line = take(end);
        take(2);
        return line;
    }
    std::string dechunk()
    {
        std::string body;
        for (;;) {
            std::size_t size = std::stoul(take_line(), nullptr, 16);
            if (size == 0) break;
            body += take_exactly(size);
            EXPECT_EQ(take_line(), "");
        }
        EXPECT_EQ(take_line(), "");  // no trailers
        return body;
    }

    int fd_;
    std::string buffer_;
    bool ended_ = false;  // the last receive saw the end of the stream
};

}  // namespace kovo::testing
