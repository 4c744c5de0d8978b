#pragma once
// What the fuzz targets share: splitting an input into fields, a scratch content directory, the checks
// every resource path must pass, and a loopback exchange that feeds bytes to a session in-process.

#include "common/message.hpp"
#include "common/path_bounds.hpp"
#include "http/limits.hpp"
#include "webdav/paths.hpp"

#include "../unit/support/in_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovo::fuzzing {

using asio::ip::tcp;

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A check the code under test must never fail; aborting makes libFuzzer keep the input.
inline void require(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

// At most `max` fields separated by `separator`; the last one takes the rest.
inline std::vector<std::string_view> split(std::string_view input, char separator, std::size_t max)
{
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < max) {
        auto at = input.find(separator);
        if (at == std::string_view::npos) break;
        fields.push_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    fields.push_back(input);
    return fields;
}

// A content directory made on first use and removed at exit: a.txt (16 bytes), sub/ with b.txt, a link.
// Targets only read it, so every run sees the same tree.
class ScratchDir {
public:
    ScratchDir()
    {
        char name[] = "/tmp/kovo-fuzz-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        path_ = name;
        std::ofstream(path_ / "a.txt", std::ios::binary) << "0123456789abcdef";
        std::filesystem::create_directory(path_ / "sub");
        std::ofstream(path_ / "sub" / "b.txt", std::ios::binary) << "b";
        std::filesystem::create_symlink("a.txt", path_ / "link");
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

inline std::string scratch_dir()
{
    static const ScratchDir dir;
    return dir.path();
}

// A resource path is absolute, has no empty, "." or ".." segment, and survives the trip to a URL and back;
// one whose URL is longer than a request target may be (escapes take three bytes a byte) is refused 414.
inline void check_resource_path(const std::string& path)
{
    require(path.starts_with("/"), "resource path starts with /");
    require(path.find("//") == std::string::npos, "no empty segment");
    for (std::string_view bad : {"/./", "/../"})
        require((path + "/").find(bad) == std::string::npos, "no dot segment");
    std::string url = webdav::resource_url(path);
    auto again = webdav::to_resource_path(url);
    if (url.size() > max_target_bytes) {
        require(!again && again.error().status == 414, "a URL past the target bound is refused 414");
        return;
    }
    require(bool(again) && *again == path, "resource_url round trip");
}

using Session = asio::awaitable<void> (*)(tcp::socket, std::string, const Handler&, const http::Timeouts&);

// Writes `bytes` to `socket`, then ends the sending side; reads the answer until the peer closes.
inline asio::awaitable<std::string> talk(tcp::socket& socket, std::string_view bytes)
{
    using namespace asio::experimental::awaitable_operators;
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto send = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
    };
    std::string answer;
    auto receive = [&]() -> asio::awaitable<void> {
        char chunk[16384];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
            if (ec) co_return;
            if (answer.size() < (1 << 20)) answer.append(chunk, n);
        }
    };
    auto sending = send();
    auto receiving = receive();
    co_await (std::move(sending) && std::move(receiving));
    co_return answer;
}

// One loopback connection per call to a session served in-process. Connecting and accepting run on
// the io_context too, since libFuzzer's timer signals interrupt blocking calls. The client resets the
// connection at the end, so millions of runs leave no TIME_WAIT sockets behind.
inline std::string exchange(Session serve, std::string_view bytes, const Handler& handler)
{
    using namespace asio::experimental::awaitable_operators;
    static asio::io_context io;
    static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string answer;
    auto client_side = [&]() -> asio::awaitable<void> {
        tcp::socket client(io);
        auto accepting = acceptor.async_accept(asio::use_awaitable);
        auto connecting = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket server = co_await (std::move(accepting) && std::move(connecting));
        auto session = serve(std::move(server), std::string(), handler, http::Timeouts::standard());
        asio::co_spawn(io, std::move(session), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        answer = co_await talk(client, bytes);
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
    };
    asio::co_spawn(io, client_side(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    io.restart();
    return answer;
}

// A body source of `count` pieces, failing after them when `fail` is set.
class PiecesSource : public BodySource {
public:
    PiecesSource(int count, bool fail) : left_(count), fail_(fail) {}
    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        if (left_ > 0) {
            --left_;
            co_return std::string_view("piece of a streamed body\n");
        }
        if (fail_) co_return std::make_error_code(std::errc::io_error);
        co_return std::string_view();
    }

private:
    int left_;
    bool fail_;
};

struct Handled {
    std::string method, path;
    std::optional<std::string> echo;  // the body sent back as the answer's, if that is the answer
};

// The requests session_handler was called with, in order; a target clears it before each input.
inline std::vector<Handled>& handled()
{
    static std::vector<Handled> seen;
    return seen;
}

// Reads the whole body, then answers in a form picked by the request, so that the session's writing
// paths run too: a text echo, a streamed body, a streamed body that fails, or a length without a body.
inline asio::awaitable<Response> session_handler(Request& req)
{
    std::size_t index = handled().size();  // by index: HTTP/2 streams add to the list while this one waits
    handled().push_back({req.method, std::string(req.path()), std::nullopt});
    auto body = co_await read_all(*req.body, 1 << 20);
    if (!body) co_return Response::text(400, "unreadable body");
    Response res;
    res.headers.add("x-seq", std::to_string(index));
    std::string_view path = req.path();
    if (req.method == "GET") {
        res.body = std::make_unique<PiecesSource>(static_cast<int>(path.size() % 4), path.ends_with("fail"));
    } else if (req.method == "HEAD" || path.ends_with("length")) {
        res.status = req.method == "HEAD" ? 200 : 304;
        res.headers.add("Content-Length", "12");
    } else {
        handled()[index].echo = *body;
        res.body = std::move(*body);
    }
    co_return res;
}

}  // namespace kovo::fuzzing
