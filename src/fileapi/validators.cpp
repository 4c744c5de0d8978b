/*
 * Adds the validators that a file's metadata can supply and leaves out those it lacks.
 */
#include "fileapi/validators.hpp"

#include "webdav/http_date.hpp"

namespace kovo::fileapi {

void add_validators(Headers& headers, const storage::Metadata& meta)
{
    if (meta.mtime) headers.add("last-modified", webdav::http_date(meta.mtime->sec));
    // The header carries the tag in double quotes.
    if (auto tag = storage::entity_tag(meta)) headers.add("etag", "\"" + *tag + "\"");
}

}  // namespace kovo::fileapi
