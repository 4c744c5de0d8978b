// HTTP/1 request heads and bodies: the bytes go to an HTTP/1 session over a loopback connection,
// in-process. Whatever they are, the session must answer each request it handed over, in order, with
// a well-framed HTTP/1.1 message that carries the bytes the handler gave it, and close cleanly.

#include "http/sessions.hpp"

#include "fuzz_support.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace {

using namespace kovo;
using fuzzing::require;
namespace bhttp = boost::beast::http;
using Parser = bhttp::response_parser<bhttp::string_body>;

// One message off the front of `answer`; false when it breaks off or does not parse.
bool take_message(std::string_view& answer, Parser& parser)
{
    boost::system::error_code ec;
    while (!parser.is_done()) {
        std::size_t used = answer.empty() ? 0 : parser.put(asio::buffer(answer.data(), answer.size()), ec);
        answer.remove_prefix(used);
        if (parser.is_done()) break;
        if (answer.empty() || (ec == bhttp::error::need_more && used == 0)) {
            parser.put_eof(ec);  // a body sent until close ends here
            return !ec && parser.is_done();
        }
        if (ec && ec != bhttp::error::need_more) return false;
    }
    return true;
}

// Interim 100s may come before an answer; a closing 400 or 431 may follow the last one. Only a body
// source that fails may leave an answer cut short, and no request may be handled after it.
void check_answers(std::string_view answer, const std::vector<fuzzing::Handled>& handled)
{
    std::size_t next = 0;
    while (!answer.empty()) {
        const fuzzing::Handled* request = next < handled.size() ? &handled[next] : nullptr;
        Parser parser;
        parser.body_limit(boost::none);
        if (request && request->method == "HEAD") parser.skip(true);
        if (!take_message(answer, parser)) {
            require(request && request->method == "GET" && request->path.ends_with("fail"),
                    "only a failing body source cuts an answer short");
            require(next + 1 == handled.size(), "a cut answer is the last");
            return;
        }
        int status = parser.get().result_int();
        if (status == 100) {
            require(request != nullptr, "100 Continue only for a handled request");
            continue;
        }
        if (request) {
            if (request->echo) require(parser.get().body() == *request->echo, "an echo answer carries the request body");
            ++next;
            continue;
        }
        require(status == 400 || status == 431, "a refusal is 400 or 431");
        require(!parser.get().keep_alive() && answer.empty(), "a refusal ends the connection");
    }
    require(next == handled.size(), "every handled request is answered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Handler handler = fuzzing::session_handler;
    fuzzing::handled().clear();
    std::string answer = fuzzing::exchange(http::serve_http1, fuzzing::as_text(data, size), handler);
    check_answers(answer, fuzzing::handled());
    return 0;
}
