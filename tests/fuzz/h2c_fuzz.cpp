// HTTP/2 frames: the input follows the connection preface into an HTTP/2 session over a loopback
// connection, in-process; the session must end cleanly whatever the frames say.

#include "http/sessions.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kovo;
    static const Handler handler = fuzzing::session_handler;
    fuzzing::handled().clear();
    std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    bytes.append(fuzzing::as_text(data, size));
    fuzzing::exchange(http::serve_http2, bytes, handler);
    return 0;
}
