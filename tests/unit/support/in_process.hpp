#pragma once
// Runs handlers in-process: a request with a body given as pieces, and the whole response collected.

#include "common/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovo::testing {

// A body delivered in the given pieces, then its end; or an error after them.
class PiecesBody : public BodyReader {
public:
    explicit PiecesBody(std::vector<std::string> pieces = {}, std::error_code fail = {})
        : pieces_(std::move(pieces)), fail_(fail) {}

    // Runs `act` right before piece `index` is handed out: something else happening while the body arrives.
    void before_piece(std::size_t index, std::function<void()> act)
    {
        hook_at_ = index;
        hook_ = std::move(act);
    }

    asio::awaitable<Result<std::string_view, std::error_code>> read() override
    {
        if (hook_ && next_ == hook_at_) std::exchange(hook_, nullptr)();
        if (next_ < pieces_.size()) co_return std::string_view(pieces_[next_++]);
        if (fail_) co_return fail_;
        co_return std::string_view();
    }

private:
    std::vector<std::string> pieces_;
    std::error_code fail_;
    std::size_t next_ = 0;
    std::size_t hook_at_ = 0;
    std::function<void()> hook_;
};

// The io_context run() uses, never destroyed: a pool thread that has just posted a completion may still
// be inside the context's wake-up call when run() returns, so destroying the context there would race.
inline asio::io_context& test_context()
{
    static auto* io = new asio::io_context;
    io->restart();
    return *io;
}

// Runs an awaitable to its end on the test io_context (blocking-pool work resumes on it).
// T need not be default-constructible (Result<T> is not).
template <class T>
T run(asio::awaitable<T> task)
{
    asio::io_context& io = test_context();
    if constexpr (std::is_void_v<T>) {
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        future.get();
    } else {
        std::optional<T> result;
        auto store = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
        auto future = asio::co_spawn(io, store(), asio::use_future);
        io.run();
        future.get();
        return std::move(*result);
    }
}

// A stage's answer, waited for: for tests that call a stage of the request chain directly.
inline asio::awaitable<Response> answered(Answer answer)
{
    if (auto* work = std::get_if<asio::awaitable<Response>>(&answer)) co_return co_await std::move(*work);
    co_return std::move(std::get<Response>(answer));
}

struct Collected {
    int status = 0;
    Headers headers;
    std::string body;           // as far as it came
    std::error_code body_error;  // the body source failed after `body`: a client sees the connection cut
    std::optional<std::string_view> header(std::string_view name) const { return headers.find(name); }
};

// The whole body; a failing source gives its error, never a body that merely looks short.
inline asio::awaitable<Result<std::string, std::error_code>> drain(Body& body, std::string& all)
{
    if (auto* s = std::get_if<std::string>(&body)) co_return all = *s;
    if (auto* v = std::get_if<std::string_view>(&body)) co_return all = std::string(*v);
    auto& source = *std::get<std::unique_ptr<BodySource>>(body);
    for (;;) {
        auto piece = co_await source.next();
        if (!piece) co_return piece.error();
        if (piece->empty()) co_return all;
        all.append(*piece);
    }
}

// Calls `handler` with a request built from the arguments, its body read from `reader`, and collects the
// response with its body. A body source that fails throws (so the test fails), unless `body_may_fail`:
// then the error is in body_error.
inline Collected call(const Handler& handler, std::string method, std::string target, Headers headers,
                      BodyReader& reader, bool body_may_fail = false)
{
    Collected collected = run([&]() -> asio::awaitable<Collected> {
        Request req{std::move(method), std::move(target), std::move(headers),
                    asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000), &reader};
        Response res = co_await handler(req);
        // Not inside the braces (g++ 12 temporaries: see README).
        std::string all;
        auto drained = co_await drain(res.body, all);
        std::error_code failed = drained ? std::error_code() : drained.error();
        co_return Collected{res.status, std::move(res.headers), std::move(all), failed};
    }());
    if (collected.body_error && !body_may_fail)
        throw std::runtime_error("the body source failed after " + std::to_string(collected.body.size()) +
                                 " bytes: " + collected.body_error.message());
    return collected;
}

// The same with a body that arrives in the given pieces.
inline Collected call(const Handler& handler, std::string method, std::string target, Headers headers = {},
                      std::vector<std::string> body = {})
{
    PiecesBody reader(std::move(body));
    return call(handler, std::move(method), std::move(target), std::move(headers), reader);
}

}  // namespace kovo::testing
