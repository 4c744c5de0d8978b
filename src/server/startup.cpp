/*
 * Works out where the RPC socket goes, clears the way for it on disk, and builds the banner and
 * error texts as strings; nothing here prints or binds. The path from rpc_socket_path suits both
 * prepare_socket_path, which changes the file system, and banner, which only formats it.
 * File-system failures leave as std::system_error holding the errno value, and describe_os_error
 * can turn that code into one line.
 */
#include "server/startup.hpp"

#include "common/utf8.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace kovo {

namespace {

constexpr std::string_view socket_relative = "kovo/var/sockets/kovo_editor_ui.sock";

std::string home_from_user_database()
{
    // sysconf gives -1 when the system names no limit, hence the 512-byte fallback.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so both are
    // checked. Either way the empty result sends the caller on to "/tmp".
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
    // pw_dir points into `buf`, so it must be copied into the returned string before `buf` goes.
    return found->pw_dir;
}

[[noreturn]] void fail(int err) { throw std::system_error(err, std::system_category()); }

// Error kinds by number, as the diagnostic names them.
constexpr std::pair<int, std::string_view> error_kinds[] = {
    {ENOENT, "NotFound"},         {EACCES, "PermissionDenied"},   {EPERM, "PermissionDenied"},
    {EEXIST, "AlreadyExists"},    {EADDRINUSE, "AddrInUse"},      {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENOTDIR, "NotADirectory"},   {EISDIR, "IsADirectory"},       {ENOTEMPTY, "DirectoryNotEmpty"},
    {EROFS, "ReadOnlyFilesystem"}, {ENOSPC, "StorageFull"},       {ELOOP, "FilesystemLoop"},
    {ENAMETOOLONG, "InvalidFilename"}, {EINVAL, "InvalidInput"},  {ENOMEM, "OutOfMemory"},
    {EMFILE, "Uncategorized"},    {EINTR, "Interrupted"},         {ETIMEDOUT, "TimedOut"},
};

}  // namespace

std::string rpc_socket_path()
{
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) home = env;
    if (home.empty()) home = home_from_user_database();
    if (home.empty()) home = "/tmp";
    // back() needs a non-empty string, which the "/tmp" fallback guarantees.
    if (home.back() != '/') home += '/';
    return home + std::string(socket_relative);
}

void prepare_socket_path(const std::string& path)
{
    std::string parent = path.substr(0, path.rfind('/'));
    // Makes each prefix that ends at a slash or at the end: "/h/kovo/var" gives "/h", "/h/kovo",
    // "/h/kovo/var". Starting at 1 skips the leading slash, which would otherwise yield an empty
    // name.
    for (std::size_t at = 1; at <= parent.size(); ++at) {
        if (at != parent.size() && parent[at] != '/') continue;
        std::string dir = parent.substr(0, at);
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;  // nothing there, or a dangling link, which stays
        fail(errno);
    }
    // unlink removes a symbolic link itself, not its target; a directory here makes it fail and so
    // throws.
    if (unlink(path.c_str()) != 0) fail(errno);
}

std::string banner(const Args& args, const std::string& socket_path, bool content_created)
{
    const std::string rule(50, '=');
    std::string b;
    b += rule + "\n";
    b += "Kovo Editor UI\n";
    b += "Version: 0.1.0\n";
    b += "Socket: " + to_utf8_lossy(socket_path) + "\n";
    b += "Content directory: " + to_utf8_lossy(args.content_dir) + (content_created ? " (created)\n" : "\n");
    if (args.file_api) b += "Indexing " + to_utf8_lossy(args.content_dir) + "\u2026\n";
    b += rule + "\n";
    b += "Editor UI:\n";
    b += "  /                - File browser\n";
    b += "  /editor          - File browser\n";
    b += "  /edit            - Single file editor\n";
    b += "\n";
    b += "WebDAV:\n";
    b += "  /dav/            - WebDAV endpoint\n";
    if (args.dav_guest) {
        b += "  Auth: Guest access\n";
    } else {
        b += "  Username: " + args.dav_user + "\n";
        // The mask has a fixed width, so it does not give away the password's length.
        b += "  Password: ********\n";
    }
    b += "\n";
    b += "API:\n";
    b += "  POST /rpc        - JSON-RPC proxy\n";
    if (args.file_api) {
        b += "  GET  /api/files  - File listing\n";
        b += "  GET  /api/file   - File load and save (POST)\n";
        b += "  GET  /api/zip    - Files and folders as one zip\n";
        b += "  GET  /api/find   - Quick open\n";
        b += "  GET  /api/search - Text search\n";
    }
    b += "  WS   /ws/voice   - Voice transcription\n";
    b += rule + "\n";
    b += "\n";
    return b;
}

std::string describe_os_error(const std::error_code& ec)
{
    std::string_view kind = "Uncategorized";
    // The numbers in the table are distinct, so at most one entry matches; only the value counts,
    // not the error's category.
    for (const auto& [number, name] : error_kinds)
        if (number == ec.value()) kind = name;
    return "Os { code: " + std::to_string(ec.value()) + ", kind: " + std::string(kind) + ", message: \"" +
           std::strerror(ec.value()) + "\" }";
}

}  // namespace kovo
