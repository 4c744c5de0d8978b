#pragma once
// What one connection may cost: the bounds on request heads and the time-outs. Named here, in one place;
// they are no options. Tests shorten the time-outs through Timeouts (in-process) or a test build of the
// program (KOVO_TIMEOUT_DIVISOR, see src/main.cpp).

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace kovo::http {

// A request head: at most this many fields, and at most this many bytes counting each field as its name,
// its value and 32 bytes more (the HTTP/2 accounting of RFC 9113 §6.5.2, used for HTTP/1 too).
constexpr std::size_t max_header_fields = 256;
constexpr std::size_t max_header_bytes = 1 << 20;
constexpr std::size_t header_field_overhead = 32;

// A trickle slower than this per Timeouts::slow_stream costs a stream's memory for nothing.
constexpr std::uint64_t slow_stream_bytes = 1024;

struct Timeouts {
    // From accepting a connection to its first byte: a connection that says nothing costs a descriptor,
    // and there are only so many.
    std::chrono::milliseconds first_byte{std::chrono::seconds(10)};
    // From the first byte of a request head to its end.
    std::chrono::milliseconds head{std::chrono::seconds(30)};
    // An HTTP/1 connection between requests; an HTTP/2 connection without an open stream.
    std::chrono::milliseconds idle{std::chrono::seconds(120)};
    // A request body that makes no progress while its handler waits for it.
    std::chrono::milliseconds body{std::chrono::seconds(60)};
    // An answer the client does not take: no TCP progress (HTTP/1), no window (HTTP/2).
    std::chrono::milliseconds send{std::chrono::seconds(120)};
    // An HTTP/2 stream waiting for its client must move slow_stream_bytes in this time, in either direction.
    std::chrono::milliseconds slow_stream{std::chrono::seconds(60)};

    static const Timeouts& standard()
    {
        static const Timeouts values;
        return values;
    }
    Timeouts divided_by(int divisor) const
    {
        return {first_byte / divisor, head / divisor, idle / divisor, body / divisor, send / divisor, slow_stream / divisor};
    }
    // How late a time-out may fire: an eighth of the shortest.
    std::chrono::milliseconds resolution() const { return std::min({first_byte, head, idle, body, send, slow_stream}) / 8; }
};

}  // namespace kovo::http
