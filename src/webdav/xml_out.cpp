// XML escaping for hand-written answers.

#include "webdav/xml_out.hpp"

namespace kovo::webdav {

namespace {

// Appends `text`, replacing each byte for which `entity` gives a reference.
template <class Entity>
void append_escaped(std::string& out, std::string_view text, Entity entity)
{
    // Marks the first byte not yet copied, so unescaped runs are appended in one piece. "a<b"
    // appends "a", "&lt;" and then "b".
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An empty reference means the byte stays as it is and joins the current run.
        std::string_view ref = entity(text[i]);
        if (ref.empty()) continue;
        out.append(text.substr(start, i - start));
        out.append(ref);
        start = i + 1;
    }
    // When the last byte was replaced, start equals the size and this appends nothing.
    out.append(text.substr(start));
}

std::string_view text_entity(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
    }
}

std::string_view attribute_entity(char c)
{
    switch (c) {
    case '"': return "&quot;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    // Attributes share the text escapes, so a new case there applies here too.
    default: return text_entity(c);
    }
}

}  // namespace

void append_text(std::string& out, std::string_view text)
{
    append_escaped(out, text, text_entity);
}

void append_attribute(std::string& out, std::string_view value)
{
    append_escaped(out, value, attribute_entity);
}

}  // namespace kovo::webdav
