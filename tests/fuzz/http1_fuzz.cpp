// HTTP/1 request heads and bodies: the bytes go to an HTTP/1 session over a loopback connection,
// in-process, and the session must answer, close and never crash.

#include "http/sessions.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kovo;
    static const Handler handler = fuzzing::session_handler;
    fuzzing::exchange(http::serve_http1, fuzzing::as_text(data, size), handler);
    return 0;
}
