/*
 * Escapes text into a caller's string for JSON and wraps a finished JSON body in an uncacheable
 * response; the caller writes the quotes around the escaped text.
 */
#include "fileapi/json_text.hpp"

#include <algorithm>
#include <utility>

namespace kovo::fileapi {

namespace {

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

void append_json_chars(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    while (!text.empty()) {
        // The lambda's char becomes unsigned on the call, so UTF-8 bytes from 0x80 up count as
        // plain instead of as negative values below 0x20.
        auto plain = std::find_if(text.begin(), text.end(), [](char c) { return needs_escape(c); }) - text.begin();
        out.append(text.substr(0, plain));
        if (static_cast<std::size_t>(plain) == text.size()) return;
        auto c = static_cast<unsigned char>(text[plain]);
        if (c < 0x20) {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        } else {
            const char escaped[] = {'\\', static_cast<char>(c)};
            out.append(escaped, sizeof escaped);
        }
        text.remove_prefix(plain + 1);
    }
}

Response json_answer(std::string body)
{
    Response res;
    res.headers.add("content-type", "application/json");
    res.headers.add("cache-control", "no-store");
    res.body = std::move(body);
    return res;
}

}  // namespace kovo::fileapi
