// The listener's protocol choice: the HTTP/2 preface, even split over writes, picks HTTP/2; all else is HTTP/1.

#include "http/server.hpp"
#include "support/loopback_client.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kovo::http {
namespace {

// The split case cuts this after 8 of its 24 bytes, so "PRI * HT" and substr(8) together send the
// same bytes as the unsplit case.
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An HTTP/2 frame header alone: a three-byte length of 0, type 4 for SETTINGS, no flags, stream 0.
constexpr char empty_settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

struct DetectionCase {
    std::vector<std::string> writes;
    bool http2;
};

TEST(ServerDetection, PrefaceSelectsHttp2AndAnythingElseHttp1)
{
    Server server(2);
    auto port = server.listen({asio::ip::make_address("127.0.0.1"), 0}).port();
    std::thread serving([&] {
        server.run([](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
    });
    // The size is passed because the array starts with a zero byte; read as a C string it would be
    // empty.
    std::string settings(empty_settings, sizeof empty_settings);
    const DetectionCase cases[] = {
        {{std::string(preface) + settings}, true},
        {{"PRI * HT", std::string(preface.substr(8)) + settings}, true},
        {{"P", "OST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"}, false},
        {{"PRI * HTTP/1.1\r\nHost: t\r\n\r\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writes.front());
        testing::Client client(port);
        for (const auto& bytes : c.writes) {
            client.send(bytes);
            // Gives the server time to read one piece before the next arrives, so that a split is
            // seen as one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.http2) {
            EXPECT_EQ(client.receive(9)[3], 4) << "the server's SETTINGS frame comes first";
        } else {
            EXPECT_EQ(client.reply().body, "ok");
        }
    }
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace kovo::http
