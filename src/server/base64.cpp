/*
 * Decodes base64 in groups of four characters, each giving 24 bits and up to three bytes. Any
 * violation rejects the whole text, and empty text decodes to an empty string.
 */
#include "server/base64.hpp"

namespace kovo {

namespace {

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // At most two '=' count as padding; a third one reaches sextet() and is refused.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        unsigned bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int v = (last && k >= 4 - pad) ? 0 : sextet(c);
            if (v < 0) return std::nullopt;
            bits = bits << 6 | static_cast<unsigned>(v);
        }
        std::size_t keep = last ? 3 - pad : 3;
        // "TQ==" gives 0x4D0000: one byte is kept and the low 16 bits are zero. "TR==" gives
        // 0x4D1000 and is refused.
        unsigned dropped = bits & ((1u << (8 * (3 - keep))) - 1);
        if (dropped != 0) return std::nullopt;  // leftover bits of the last character must be zero
        for (std::size_t k = 0; k < keep; ++k) out.push_back(static_cast<char>(bits >> (16 - 8 * k) & 0xFF));
    }
    return out;
}

}  // namespace kovo
