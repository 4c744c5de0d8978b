#pragma once
// Hand-written XML text for multistatus answers: escaping and the fixed pieces of every body.
// Output is appended to a caller's buffer so one buffer serves a whole batch of responses.

#include <string>
#include <string_view>

namespace kovo::webdav {

inline constexpr std::string_view xml_declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
inline constexpr std::string_view xml_content_type = "application/xml; charset=utf-8";

// Character data with "&", "<" and ">" as entity references.
void append_text(std::string& out, std::string_view text);

// An attribute value for double quotes: also escapes '"' and the whitespace that attribute
// normalisation would otherwise fold into spaces.
void append_attribute(std::string& out, std::string_view value);

}  // namespace kovo::webdav
