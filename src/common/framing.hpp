#pragma once
// How an answer is framed, decided once for both sessions: whether a body goes out, and the length
// the head announces. HTTP/1 then picks length, chunked or until-close framing; HTTP/2 sends DATA frames.

#include "common/message.hpp"

#include <cstdint>
#include <optional>

namespace kovo {

// A body sent straight from the file its source lends (BodySource::file_span): all of it, announced by its
// length. From 256 KiB on its pages go to the socket without a copy in this process (HTTP/1: sendfile,
// HTTP/2: a mapping), which is worth what it costs to set up; a smaller one is read into the frames
// (HTTP/2) or pulled from the source (HTTP/1).
constexpr std::uint64_t large_file_send = 256 * 1024;

struct FileSend {
    FileSpan span;
    bool large = false;
};

struct BodyPlan {
    bool sends_body = false;
    // The body's length when the head can tell it (a valid "Content-Length" the handler set, or a text body).
    std::optional<std::uint64_t> length;
    // True when that length is not among the handler's fields, so the session adds it.
    bool adds_length = false;
    // A "Content-Length" the handler set that is no number: the peer cannot tell where the answer ends.
    bool bad_length = false;
    // Sent from the file rather than pulled from the source.
    std::optional<FileSend> file;
};

// 1xx, 204 and 304 answers and answers to HEAD never carry a body. A HEAD answer announces the length
// its GET would have: the handler's "Content-Length", or the length of a text body it left in. A HEAD
// whose GET would stream a source of unknown length, or whose handler dropped the body, announces none.
BodyPlan plan_body(const Response& res, bool head_request);

// The answer when a handler throws: the same on both protocols, and the connection ends after it.
Response handler_failure();

}  // namespace kovo
