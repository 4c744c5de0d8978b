/*
 * Makes two passes over the same name, one for the quoted fallback and one for the percent-encoded
 * form.
 */
#include "fileapi/disposition.hpp"

namespace kovo::fileapi {

namespace {

// What an extended value may carry unencoded (attr-char).
bool is_attr_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string attachment_disposition(std::string_view name)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "attachment; filename=\"";
    for (unsigned char c : name) {
        // "é" is C3 A9: C3 becomes the underscore and A9 is skipped here.
        if (c >= 0x80 && c < 0xC0) continue;  // one "_" per character, not per byte
        out += c < 0x20 || c > 0x7E || c == '"' || c == '\\' ? '_' : static_cast<char>(c);
    }
    out += "\"; filename*=UTF-8''";
    for (unsigned char c : name) {
        if (is_attr_char(c)) {
            out += static_cast<char>(c);
        } else {
            // One escape for each byte, high half first, so "é" is written %C3%A9.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace kovo::fileapi
