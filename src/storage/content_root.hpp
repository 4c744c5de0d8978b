#pragma once
// The content directory as start-up finds it: made on a first run, refused when something else is there.

#include <string>

namespace kovo::storage {

// Makes `path` and its missing parents as directories (0777 less the umask). True when the content
// directory was made now, false when it was there already. Throws std::system_error when the path
// names something other than a directory (ENOTDIR) or cannot be made.
bool make_content_directory(const std::string& path);

}  // namespace kovo::storage
