#include "files/validators.hpp"

#include "common/http_date.hpp"

namespace kovo::files {

void add_validators(Headers& headers, const storage::Metadata& meta)
{
    thread_local std::string text;  // room to format in: the fields copy what they keep
    if (meta.mtime) {
        text.clear();
        append_http_date(text, meta.mtime->sec);
        headers.add("last-modified", text);
    }
    text.clear();
    text.push_back('"');
    if (storage::append_entity_tag(text, meta)) headers.add("etag", text.append("\""));
}

}  // namespace kovo::files
