#include "storage/content_root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kovo::storage {
namespace {

[[noreturn]] void fail(int err) { throw std::system_error(err, std::system_category()); }

// 0: a directory; ENOENT: nothing (a dangling link counts as nothing); ENOTDIR: something else.
int look(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

bool make_content_directory(const std::string& path)
{
    if (int found = look(path); found != ENOENT) {
        if (found != 0) fail(found);
        return false;
    }
    // Each parent in turn, then the directory itself; one that appears meanwhile is as good as made.
    for (std::size_t at = path.find_first_not_of('/'); at != std::string::npos && at < path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(0, end);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
        at = path.find_first_not_of('/', end);
    }
    if (int found = look(path); found != 0) fail(found);
    return true;
}

}  // namespace kovo::storage
