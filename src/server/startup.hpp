#pragma once
// Start-up pieces that main runs in order: the RPC socket path, the banner, and the one-line
// diagnostic of an operating-system error.

#include "server/args.hpp"

#include <string>
#include <system_error>

namespace kovo {

// $HOME if set and not empty, else the user database's home of the real user, else "/tmp";
// then "kovo/var/sockets/kovo_editor_ui.sock" below it.
std::string rpc_socket_path();

// Creates the path's missing parent directories (0777 before the umask) and removes any entry
// at the path itself (a dangling link counts as absent). Throws std::system_error.
void prepare_socket_path(const std::string& path);

// `content_created`: start-up made the content directory just now, which its line says.
std::string banner(const Args& args, const std::string& socket_path, bool content_created);

// "Os { code: 98, kind: AddrInUse, message: "Address already in use" }"
std::string describe_os_error(const std::error_code& ec);

}  // namespace kovo
