#pragma once
// The one request/response type that both the HTTP/1 and the HTTP/2 session speak.
// Handlers see only this; they never learn the protocol.

#include "common/file_span.hpp"
#include "common/message_channel.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace kovo {

namespace asio = boost::asio;

struct Header {
    std::string_view name;   // both live as long as the Headers that hold them
    std::string_view value;
};

// Header fields in the order they were received or added. Name lookups ignore letter case;
// names are kept as written (HTTP/2 lower-cases them on the wire).
//
// Fields cost what they hold: their text is copied into blocks the Headers own (one block for a usual
// message, the field table in it), and literals are kept as views, not copied. A view stays valid as
// long as the Headers live; moving them keeps it valid.
class Headers {
public:
    // A name or value to store. A string literal is kept as a view; other text is copied.
    class Text {
    public:
        template <std::size_t N>
        consteval Text(const char (&literal)[N]) : view_(literal, std::char_traits<char>::length(literal)), lasting_(true)
        {
        }
        template <class T>
            requires(!std::is_array_v<T> && std::is_convertible_v<const T&, std::string_view>)
        Text(const T& text) : view_(text)
        {
        }
        // Text that lives as long as the process though known only at run time (a table's entry).
        static Text lasting(std::string_view text)
        {
            Text t(text);
            t.lasting_ = true;
            return t;
        }

    private:
        friend class Headers;
        std::string_view view_;
        bool lasting_ = false;
    };

    Headers() = default;
    Headers(const Headers& other);
    Headers(Headers&& other) noexcept;
    Headers& operator=(const Headers& other);
    Headers& operator=(Headers&& other) noexcept;
    ~Headers();

    void add(Text name, Text value);
    // Replaces every field of that name with one field at the position of the first (or at the end).
    void set(Text name, Text value);
    void erase(std::string_view name);
    // Appends `separator` and `value` to the first field of that name, or adds the field.
    void join(Text name, std::string_view separator, std::string_view value);
    // The first field of that name.
    std::optional<std::string_view> find(std::string_view name) const;
    std::vector<std::string_view> find_all(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }

    const Header* begin() const { return fields_; }
    const Header* end() const { return fields_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct Block;
    std::string_view keep(Text text);
    char* allocate(std::size_t bytes, std::size_t align);
    Block* new_block(std::size_t at_least);
    void release();
    Header* first_named(std::string_view name);

    Header* fields_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    Block* blocks_ = nullptr;  // the newest first; each owns its successor
};

// Pull side of a request body, owned by the session. read() gives the next piece; an empty view means
// the body has ended (a request without a body ends at once). The view stays valid until the next call.
// An error means the connection broke or the framing was malformed; ec.message() describes it.
// With "Expect: 100-continue" the session sends the interim answer on the first read, not before.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual asio::awaitable<Result<std::string_view, std::error_code>> read() = 0;
    // True when read() would give the end at once: the head said there is no body. False when unknown.
    virtual bool known_empty() const { return false; }
};

// Reads a whole body into memory. More than `limit` bytes gives body_too_large().
asio::awaitable<Result<std::string, std::error_code>> read_all(BodyReader& body, std::size_t limit);
const std::error_category& body_category();
std::error_code body_too_large();
// The connection ended before the body's announced end.
std::error_code body_ended_early();

struct Request {
    std::string method;
    std::string target;  // as received: path, then "?" and the query if any
    Headers headers;     // HTTP/2 pseudo-headers are not among them; ":authority" arrives as "host"
    std::optional<asio::ip::tcp::endpoint> peer;
    BodyReader* body = nullptr;  // never null while a handler runs

    // The target before any "?"; "/" when the target has no path.
    std::string_view path() const;
};

// Push-free response body: the session pulls pieces until an empty view. A view stays valid until
// the next call. An error cuts the body short and closes the connection.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual asio::awaitable<Result<std::string_view, std::error_code>> next() = 0;

    // Before each next(), the session may tell how many bytes it could send now (HTTP/2: the flow-control
    // window). A source sizes its pieces and any read ahead by it, so a stalled reader holds little.
    void set_room(std::uint64_t bytes) { room_ = bytes; }

    // The whole body as one stretch of an open file, for a session that can send file pages without
    // copying them (HTTP/1 with sendfile); none when the body is no such stretch. A session that sends
    // the span never calls next(). Asked only before the first next().
    virtual std::optional<FileSpan> file_span() const { return std::nullopt; }

    // A body that is news as it comes (an event stream): each piece goes out at once, never held back
    // to be sent with the next, and a quiet stretch between pieces is no stalled answer.
    virtual bool is_live() const { return false; }

protected:
    std::uint64_t room() const { return room_; }

private:
    std::uint64_t room_ = std::numeric_limits<std::uint64_t>::max();
};

// A body is empty/owned text, bytes that live as long as the process (embedded files), or a source.
using Body = std::variant<std::string, std::string_view, std::unique_ptr<BodySource>>;

// The bytes of a text body; empty for a source.
inline std::string_view text_of(const Body& body)
{
    if (const auto* text = std::get_if<std::string>(&body)) return *text;
    if (const auto* view = std::get_if<std::string_view>(&body)) return *view;
    return {};
}

// Framing rules the sessions apply (common/framing.hpp): a "Content-Length" field set here is sent as it
// stands (so a 304 or a HEAD answer can announce a length without a body); without one, a text body gets
// its length and a source is sent chunked (HTTP/1.1), until close (HTTP/1.0) or in DATA frames (HTTP/2).
// 204 and 304 answers and answers to HEAD never carry a body. A "connection: close" field ends the
// connection after the answer (HTTP/2 drops such connection-specific fields).
struct Response {
    int status = 200;
    Headers headers;
    Body body;
    // When set, an HTTP/1.1 session upgrades the request to a WebSocket (RFC 6455; the request must ask
    // for one) and hands it here instead of sending this answer; where it cannot (HTTP/2), the answer
    // stands as it is.
    std::function<asio::awaitable<void>(MessageChannel&)> upgrade = nullptr;

    static Response text(int status, std::string_view body);  // "text/plain; charset=utf-8"
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// What a stage of the request chain decides: the answer at once, or the work that gives it. Stages that
// only decide are plain calls, so a request runs as few coroutines as the work needs.
using Answer = std::variant<Response, asio::awaitable<Response>>;

}  // namespace kovo
