// HTTP/2 frames: the input follows the connection preface into an HTTP/2 session over a loopback
// connection, in-process. Whatever the frames say, the session must end cleanly, its header blocks must
// decode, and every answer it completes must carry the bytes the handler gave it.

#include "http/sessions.hpp"

#include "fuzz_support.hpp"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <map>

namespace {

using namespace kovo;
using fuzzing::require;

struct Answer {
    std::string block;  // header block being gathered
    int status = 0;
    std::optional<std::size_t> seq;  // which handled request, from the handler's "x-seq"
    std::string body;
    bool complete = false;
};

class Inflater {
public:
    Inflater() { require(nghttp2_hd_inflate_new(&inflater_) == 0, "inflater"); }
    ~Inflater() { nghttp2_hd_inflate_del(inflater_); }

    // Decodes a whole header block into the answer's status and sequence number.
    void decode(Answer& answer)
    {
        auto* in = reinterpret_cast<uint8_t*>(answer.block.data());
        std::size_t left = answer.block.size();
        for (;;) {
            nghttp2_nv field;
            int flags = 0;
            ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
            require(used >= 0, "the session's header blocks decode");
            in += used;
            left -= static_cast<std::size_t>(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) take(answer, field);
            if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
            require(used > 0 || left > 0, "a header block ends");
        }
        nghttp2_hd_inflate_end_headers(inflater_);
        answer.block.clear();
    }

private:
    static void take(Answer& answer, const nghttp2_nv& field)
    {
        std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        std::string_view value(reinterpret_cast<const char*>(field.value), field.valuelen);
        std::size_t number = 0;
        bool numeric = std::from_chars(value.data(), value.data() + value.size(), number).ec == std::errc();
        if (name == ":status" && numeric) answer.status = static_cast<int>(number);
        if (name == "x-seq" && numeric) answer.seq = number;
    }

    nghttp2_hd_inflater* inflater_ = nullptr;
};

// The payload without its padding; PRIORITY fields of a HEADERS frame are skipped too.
std::string_view payload_of(std::string_view payload, uint8_t type, uint8_t flags)
{
    std::size_t pad = 0;
    if (flags & NGHTTP2_FLAG_PADDED) {
        require(!payload.empty(), "pad length present");
        pad = static_cast<uint8_t>(payload.front());
        payload.remove_prefix(1);
    }
    if (type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PRIORITY)) {
        require(payload.size() >= 5, "priority fields present");
        payload.remove_prefix(5);
    }
    require(pad <= payload.size(), "padding fits");
    return payload.substr(0, payload.size() - pad);
}

// Reads the session's frames; the last may be cut off when the connection closed during a write.
std::map<uint32_t, Answer> answers_in(std::string_view bytes)
{
    Inflater inflater;
    std::map<uint32_t, Answer> answers;
    while (bytes.size() >= 9) {
        std::size_t length = std::size_t(uint8_t(bytes[0])) << 16 | std::size_t(uint8_t(bytes[1])) << 8 | uint8_t(bytes[2]);
        auto type = uint8_t(bytes[3]), flags = uint8_t(bytes[4]);
        uint32_t stream = (uint32_t(uint8_t(bytes[5])) << 24 | uint32_t(uint8_t(bytes[6])) << 16 |
                           uint32_t(uint8_t(bytes[7])) << 8 | uint8_t(bytes[8])) & 0x7fffffff;
        if (bytes.size() < 9 + length) break;
        std::string_view payload = bytes.substr(9, length);
        bytes.remove_prefix(9 + length);
        if (type != NGHTTP2_HEADERS && type != NGHTTP2_CONTINUATION && type != NGHTTP2_DATA) continue;
        Answer& answer = answers[stream];
        payload = payload_of(payload, type, flags);
        if (type == NGHTTP2_DATA) answer.body.append(payload);
        else answer.block.append(payload);
        if (type != NGHTTP2_DATA && (flags & NGHTTP2_FLAG_END_HEADERS)) inflater.decode(answer);
        if (type != NGHTTP2_CONTINUATION && (flags & NGHTTP2_FLAG_END_STREAM)) answer.complete = true;
    }
    return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Handler handler = fuzzing::session_handler;
    fuzzing::handled().clear();
    std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    bytes.append(fuzzing::as_text(data, size));
    std::string answer = fuzzing::exchange(http::serve_http2, bytes, handler);
    const auto& handled = fuzzing::handled();
    for (const auto& [stream, got] : answers_in(answer)) {
        if (!got.complete || !got.seq) continue;
        require(*got.seq < handled.size(), "an answer belongs to a handled request");
        const auto& request = handled[*got.seq];
        if (request.echo && got.status == 200) require(got.body == *request.echo, "an echo answer carries the request body");
        if (request.method == "HEAD" || got.status == 304) require(got.body.empty(), "no body for HEAD or 304");
    }
    return 0;
}
