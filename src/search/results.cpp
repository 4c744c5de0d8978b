/*
 * Writes a search's answer as JSON lines appended to the caller's string. Lengths and offsets in
 * the output are counted in UTF-8 characters, while the incoming match is given in bytes, so
 * append_line converts between the two and trims a long line before it writes anything.
 */
#include "search/results.hpp"

#include "fileapi/json_text.hpp"

#include <charconv>

namespace kovo::search {

namespace {

// Continuation bytes have the form 10xxxxxx; any other byte begins a character.
bool is_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t chars_in(std::string_view text)
{
    std::size_t n = 0;
    for (char c : text) n += is_lead(c);
    return n;
}

// The byte offset `chars` characters after `from`, or the end.
std::size_t advance(std::string_view text, std::size_t from, std::size_t chars)
{
    while (from < text.size()) {
        // Stopping at the next lead byte, not after the last counted one, keeps that character's
        // continuation bytes in the range.
        if (is_lead(text[from]) && chars-- == 0) break;
        ++from;
    }
    return from;
}

void append_number(std::string& out, std::size_t n)
{
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

void append_line(std::string& out, std::string_view path, const LineMatch& match)
{
    std::string_view line = match.line;
    std::size_t start_chars = chars_in(line.substr(0, match.start));
    std::size_t match_chars = chars_in(line.substr(match.start, match.end - match.start));
    std::size_t line_chars = start_chars + match_chars + chars_in(line.substr(match.end));
    std::size_t cut_chars = 0;  // characters left out before the text
    if (line_chars > max_line_chars) {
        // A third of the room before the match, unless the line's end leaves less.
        std::size_t before = max_line_chars / 3;
        cut_chars = start_chars > before ? start_chars - before : 0;
        // In a line of 1000 characters with the match after 950, 850 is lowered to 700: the last
        // 300 are sent and the match starts at 250.
        cut_chars = std::min(cut_chars, line_chars - max_line_chars);
        std::size_t from = advance(line, 0, cut_chars);
        line = line.substr(from, advance(line, from, max_line_chars) - from);
    }
    std::size_t text_start = start_chars - cut_chars;
    // A match running past the cut ends where the text ends.
    std::size_t text_end = std::min(text_start + match_chars, chars_in(line));

    out += "{\"path\":\"";
    fileapi::append_json_chars(out, path);
    out += "\",\"line\":";
    append_number(out, match.number);
    out += ",\"column\":";
    append_number(out, start_chars + 1);
    out += ",\"text\":\"";
    fileapi::append_json_chars(out, line);
    out += "\",\"match\":[";
    append_number(out, text_start);
    out += ',';
    append_number(out, text_end);
    out += "]}\n";
}

void append_done(std::string& out, const Totals& totals)
{
    out += "{\"done\":true,\"files\":";
    append_number(out, totals.files);
    out += ",\"lines\":";
    append_number(out, totals.lines);
    out += totals.truncated ? ",\"truncated\":true}\n" : ",\"truncated\":false}\n";
}

}  // namespace kovo::search
