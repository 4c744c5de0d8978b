// HTTP/1 answer writing: framing as documented on Response, gather writes, small source pieces coalesced.

#include "http/http1_response.hpp"

#include "common/framing.hpp"
#include "common/reason_phrase.hpp"
#include "common/text.hpp"
#include "http/date_field.hpp"
#include "http/file_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace kovo::http {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Pieces smaller than this are copied together, so a source of many small pieces costs few writes.
constexpr std::size_t small_piece = 16 * 1024;
constexpr std::size_t coalesce_bytes = 64 * 1024;
enum class Framing { none, length, chunked, until_close };

struct Plan {
    Framing framing = Framing::none;
    std::uint64_t length = 0;  // for Framing::length
    bool add_length = false;
    bool add_chunked = false;
    bool keep_alive = true;
    std::optional<FileSend> file;
};

BodySource* source_of(Body& body)
{
    auto* source = std::get_if<std::unique_ptr<BodySource>>(&body);
    return source ? source->get() : nullptr;
}

bool asks_to_close(const Headers& headers)
{
    for (std::string_view value : headers.find_all("connection")) {
        while (!value.empty()) {
            auto comma = value.find(',');
            if (iequals(trim(value.substr(0, comma)), "close")) return true;
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return false;
}

// The shared body plan, turned into HTTP/1 framing: a known length, else chunked on 1.1, else until close.
Plan plan_for(Response& res, const Http1Exchange& exchange)
{
    BodyPlan body = plan_body(res, exchange.head);
    Plan plan;
    plan.keep_alive = exchange.keep_alive && !asks_to_close(res.headers) && !body.bad_length;
    plan.add_length = body.adds_length;
    plan.length = body.length.value_or(0);
    plan.file = body.file;
    if (!body.sends_body) return plan;
    if (body.length) {
        plan.framing = Framing::length;
        return plan;
    }
    if (!body.bad_length && exchange.version >= 11) {
        plan.framing = Framing::chunked;
        plan.add_chunked = !res.headers.contains("transfer-encoding");
        return plan;
    }
    plan.framing = Framing::until_close;
    plan.keep_alive = false;
    return plan;
}

void append_number(std::string& out, std::uint64_t n, int base = 10)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
    out.append(digits, end);
}

// The scans below test every byte without branching on it, which the compiler turns into vector code:
// heads are scanned whole for every answer.
bool is_clean_name(std::string_view name)
{
    bool dirty = false;
    for (char c : name) dirty |= (c == ' ') | (c == '\t') | (c == '\r') | (c == '\n') | (c == ':');
    return !dirty && !name.empty();
}

bool breaks_line(char c) { return (c == '\r') | (c == '\n') | (c == '\0'); }

// Line breaks in a value would let it forge fields or a second answer. Values almost never hold one,
// so they are looked for first and mended only where found.
void append_value(std::string& out, std::string_view value)
{
    bool breaks = false;
    for (char c : value) breaks |= breaks_line(c);
    std::size_t start = out.size();
    out.append(value);
    if (!breaks) return;
    for (std::size_t i = start; i < out.size(); ++i)
        if (breaks_line(out[i])) out[i] = ' ';
}

void append_head(std::string& out, const Response& res, const Plan& plan, int version)
{
    out.append("HTTP/1.1 ");
    append_number(out, static_cast<std::uint64_t>(res.status));
    out.push_back(' ');
    out.append(reason_phrase(res.status));
    out.append("\r\nDate: ");
    out.append(current_date());
    out.append("\r\n");
    for (const auto& field : res.headers) {
        if (!is_clean_name(field.name)) continue;
        out.append(field.name).append(": ");
        append_value(out, field.value);
        out.append("\r\n");
    }
    if (plan.add_length) {
        out.append("Content-Length: ");
        append_number(out, plan.length);
        out.append("\r\n");
    }
    if (plan.add_chunked) out.append("Transfer-Encoding: chunked\r\n");
    if (!res.headers.contains("connection")) {
        if (!plan.keep_alive && version >= 11) out.append("Connection: close\r\n");
        if (plan.keep_alive && version == 10) out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
}

// The answer head is built in a scratch string of the thread, just before the write that carries it:
// no allocation per answer, and none held by an idle connection.
std::string& head_scratch()
{
    thread_local std::string text;
    text.clear();
    return text;
}

// One gather write; `at[0]` is the head (possibly empty), the rest are payload that stays valid until
// the write is done.
struct Gather {
    std::array<asio::const_buffer, 8> at;
    std::size_t count = 1;
    std::array<std::array<char, 20>, 2> chunk_sizes;
    std::span<const asio::const_buffer> buffers() const { return {at.data(), count}; }
    void add(asio::const_buffer buffer) { at[count++] = buffer; }
};

struct Written {
    boost::system::error_code error;
    std::size_t sent = 0;
    bool done = true;  // else `sent` bytes went out and write_rest must send the rest
};

// Writes at once what the socket takes: an answer usually fits, and then no completion goes round the
// event loop and no coroutine waits.
Written write_now(tcp::socket& socket, const Gather& gather)
{
    Written written;
    written.sent = socket.write_some(gather.buffers(), written.error);
    if (written.error == asio::error::would_block) written.error = {};
    written.done = written.error || written.sent == asio::buffer_size(gather.buffers());
    return written;
}

// Waits for the socket to take what write_now left. The rest of the head is copied first: the thread's
// scratch may serve another connection meanwhile. Each write that moves bytes restarts the send time-out.
// Taken by reference and copied here: a Gather taken by value would be a temporary in the frame of every
// caller at each of its calls, and a live answer's frame lasts as long as the answer.
asio::awaitable<boost::system::error_code> write_rest(tcp::socket& socket, const Gather& unsent, std::size_t sent,
                                                      const SendWatch& watch)
{
    Gather gather = unsent;
    std::size_t head_sent = std::min(sent, gather.at[0].size());
    std::string head(static_cast<const char*>(gather.at[0].data()) + head_sent, gather.at[0].size() - head_sent);
    gather.at[0] = asio::buffer(head);
    boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(gather.buffers());
    rest.consume(sent - head_sent);
    watch.progress();
    while (asio::buffer_size(rest) > 0) {
        auto [error, n] = co_await socket.async_write_some(rest, use_tuple);
        if (error) co_return error;
        rest.consume(n);
        watch.progress();
    }
    co_return boost::system::error_code();
}

struct Outgoing {
    tcp::socket& socket;
    const SendWatch& watch;
    Response& res;
    const Plan& plan;
    int version;
    bool head_sent = false;  // the head goes with the first write
};

// The next gather write: the head if still unsent, each non-empty payload (a chunk of its own when
// chunked), and the last chunk when `last`.
// Fills `gather` in place: its buffers point into its own chunk sizes, which a returned copy would not
// carry along.
void next_write(Gather& gather, Outgoing& out, std::string_view first, std::string_view second, bool last)
{
    bool chunked = out.plan.framing == Framing::chunked;
    gather = Gather{};
    if (!std::exchange(out.head_sent, true)) {
        std::string& head = head_scratch();
        append_head(head, out.res, out.plan, out.version);
        gather.at[0] = asio::buffer(head);
    }
    std::string_view payloads[] = {first, second};
    for (std::size_t i = 0; i < 2; ++i) {
        if (payloads[i].empty()) continue;
        if (chunked) {
            char* size = gather.chunk_sizes[i].data();
            auto end = std::to_chars(size, size + 16, payloads[i].size(), 16).ptr;
            *end++ = '\r';
            *end++ = '\n';
            gather.add(asio::buffer(size, static_cast<std::size_t>(end - size)));
        }
        gather.add(asio::buffer(payloads[i]));
        if (chunked) gather.add(asio::buffer("\r\n", 2));
    }
    if (last && chunked) gather.add(asio::buffer("0\r\n\r\n", 5));
}

// Pulls the source; small pieces are coalesced unless a piece ends the body, which then goes out with
// what waits before it and is not copied. (One Gather and one Written for all writes: a frame above
// about 1 KiB is allocated afresh for each answer, not recycled.)
asio::awaitable<Result<bool, std::error_code>> stream_source(tcp::socket& socket, Response& res, Plan plan,
                                                             int version, const SendWatch& watch)
{
    BodySource& source = *source_of(res.body);
    Outgoing out{socket, watch, res, plan, version};
    std::string pending;
    Gather gather;
    Written written;
    std::uint64_t left = plan.framing == Framing::length ? plan.length : std::numeric_limits<std::uint64_t>::max();
    for (bool ended = left == 0, failed = false; !ended;) {
        out.watch.deadline.clear();  // the source's own work has no time-out
        std::string_view piece;
        try {
            auto next = co_await source.next();
            if (next) piece = *next;
            failed = !next;
        } catch (...) {
            failed = true;  // a fault below the handler ends this answer like a failed read
        }
        out.watch.progress();
        if (failed) {
            // Cut short: what is sent stands, the missing end tells the peer.
            next_write(gather, out, pending, {}, false);
            written = write_now(out.socket, gather);
            if (!written.done) co_await write_rest(out.socket, gather, written.sent, out.watch);
            co_return false;
        }
        if (piece.empty()) break;
        if (piece.size() > left) piece = piece.substr(0, left);
        left -= piece.size();
        ended = left == 0;
        if (!ended && !source.is_live() && piece.size() < small_piece && pending.size() + piece.size() <= coalesce_bytes) {
            pending.append(piece);
            continue;
        }
        next_write(gather, out, pending, piece, false);
        written = write_now(out.socket, gather);
        if (!written.done) written.error = co_await write_rest(out.socket, gather, written.sent, out.watch);
        if (written.error) co_return std::error_code(written.error);
        pending.clear();
        // The head is out: a live answer, which may last for hours, holds its fields no longer.
        if (source.is_live()) out.res.headers = Headers();
    }
    next_write(gather, out, pending, {}, plan.framing == Framing::chunked);
    written = write_now(out.socket, gather);
    if (!written.done) written.error = co_await write_rest(out.socket, gather, written.sent, out.watch);
    if (written.error) co_return std::error_code(written.error);
    bool complete = plan.framing != Framing::length || left == 0;
    co_return plan.keep_alive && complete;
}

// The file stretch to send by sendfile instead of pulling the source.
std::optional<FileSpan> sendable_span(const Plan& plan)
{
    if (plan.framing != Framing::length || !plan.file || !plan.file->large) return std::nullopt;
    return plan.file->span;
}

// The head, then the file stretch by sendfile.
asio::awaitable<Result<bool, std::error_code>> send_span(tcp::socket& socket, const Response& res, Plan plan,
                                                         int version, FileSpan span, const SendWatch& watch)
{
    std::string& head = head_scratch();
    append_head(head, res, plan, version);
    if (auto ec = co_await send_file(socket, head, span, watch)) co_return std::error_code(ec);
    co_return plan.keep_alive;
}

// The head and a body held in memory, in one write when the socket takes it.
asio::awaitable<Result<bool, std::error_code>> send_text(tcp::socket& socket, const Response& res, Plan plan,
                                                         int version, const SendWatch& watch)
{
    std::string_view text = plan.framing == Framing::none ? std::string_view() : text_of(res.body);
    bool complete = true;
    if (plan.framing == Framing::length) {
        complete = text.size() >= plan.length;
        text = text.substr(0, plan.length);
    }
    std::string& head = head_scratch();
    append_head(head, res, plan, version);
    Gather gather;
    gather.at[0] = asio::buffer(head);
    if (!text.empty()) gather.add(asio::buffer(text));
    Written written = write_now(socket, gather);
    if (!written.done) written.error = co_await write_rest(socket, gather, written.sent, watch);
    if (written.error) co_return std::error_code(written.error);
    co_return plan.keep_alive && complete;
}

}  // namespace

// A plain function, not a coroutine: the answer's own coroutine is the only frame it adds to the
// connection's while the answer goes out, which for a live answer may be hours.
asio::awaitable<Result<bool, std::error_code>> write_response(tcp::socket& socket, Response& res,
                                                              const Http1Exchange& exchange, const SendWatch& watch)
{
    Plan plan = plan_for(res, exchange);
    if (source_of(res.body) && plan.framing != Framing::none) {
        if (auto span = sendable_span(plan)) return send_span(socket, res, plan, exchange.version, *span, watch);
        return stream_source(socket, res, plan, exchange.version, watch);
    }
    return send_text(socket, res, plan, exchange.version, watch);
}

}  // namespace kovo::http
