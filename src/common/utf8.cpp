#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kovo {

namespace {

// Length of the sequence starting at text[i] if valid; otherwise the error it makes.
struct Step {
    // On failure, the bytes accepted before the bad or absent one; at least 1, so a loop adding it
    // moves on.
    std::size_t len;
    bool ok;
    bool incomplete;
};

bool in(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

Step step(std::string_view text, std::size_t i)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return {1, true, false};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(c, 0xC2, 0xDF)) need = 2;
    else if (in(c, 0xE0, 0xEF)) {
        need = 3;
        // The narrowed second byte shuts out overlong forms (E0 80 80) and surrogates (ED A0 80).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (in(c, 0xF0, 0xF4)) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return {1, false, false};
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= text.size()) return {k, false, true};
        bool good = k == 1 ? in(b(k), lo, hi) : in(b(k), 0x80, 0xBF);
        if (!good) return {k, false, false};
    }
    return {need, true, false};
}

// Whether the 16 bytes at `at` are all ASCII, read a word at a time: most text is, and so the check
// runs at memory speed over it (text search checks every file it reads).
bool ascii16(const char* at)
{
    std::uint64_t a, b;
    std::memcpy(&a, at, 8);
    std::memcpy(&b, at + 8, 8);
    return ((a | b) & 0x8080808080808080u) == 0;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (i + 16 <= text.size() && ascii16(text.data() + i)) {
            i += 16;
            continue;
        }
        Step s = step(text, i);
        if (!s.ok) return Utf8Error{i, s.incomplete ? std::nullopt : std::optional<std::size_t>(s.len)};
        i += s.len;
    }
    return std::nullopt;
}

void Utf8Check::add(std::string_view piece)
{
    if (error_ || piece.empty()) return;
    if (!open_.empty()) {
        // Finish the open sequence with the first bytes of this piece.
        std::size_t had = open_.size();
        open_.append(piece.substr(0, 4 - had));
        Step s = step(open_, 0);
        if (s.incomplete && open_.size() < 4 && open_.size() - had == piece.size()) return;  // still open
        if (!s.ok) {
            error_ = Utf8Error{checked_, s.incomplete ? std::nullopt : std::optional<std::size_t>(s.len)};
            return;
        }
        checked_ += s.len;
        // For E2, then 82 AC 41: `had` is 1 and `len` 3, so two bytes go and 41 is left for the
        // check below.
        piece.remove_prefix(s.len - had);
        open_.clear();
    }
    auto bad = check_utf8(piece);
    if (!bad) {
        checked_ += piece.size();
    } else if (!bad->error_len) {
        // checked_ stops where the carried bytes begin, so a later error is reported from the
        // sequence's first byte.
        open_.assign(piece.substr(bad->valid_up_to));
        checked_ += bad->valid_up_to;
    } else {
        error_ = Utf8Error{checked_ + bad->valid_up_to, bad->error_len};
    }
}

std::optional<Utf8Error> Utf8Check::finish() const
{
    if (error_) return error_;
    if (!open_.empty()) return Utf8Error{checked_, std::nullopt};
    return std::nullopt;
}

std::string describe(const Utf8Error& error)
{
    if (!error.error_len) return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
}

std::string to_utf8_lossy(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Step s = step(text, i);
        if (s.ok) out.append(text.substr(i, s.len));
        else out.append("\xEF\xBF\xBD");
        // E2 82 41 becomes one U+FFFD and then 41: `len` is 2, leaving out the byte that broke the
        // sequence.
        i += s.len;
    }
    return out;
}

}  // namespace kovo
