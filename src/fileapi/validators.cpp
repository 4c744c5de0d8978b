/*
 * Adds the modification time in whole seconds and the quoted entity tag, leaving out whichever the
 * metadata lacks.
 */
#include "fileapi/validators.hpp"

#include "common/http_date.hpp"

namespace kovo::fileapi {

void add_validators(Headers& headers, const storage::Metadata& meta)
{
    if (meta.mtime) headers.add("last-modified", kovo::http_date(meta.mtime->sec));
    if (auto tag = storage::entity_tag(meta)) headers.add("etag", "\"" + *tag + "\"");
}

}  // namespace kovo::fileapi
