#pragma once
// Keeping the WebDAV password out of the process list: every local user can read /proc/PID/cmdline.

#include "server/command_line.hpp"

#include <string>

namespace kovo {

// The first line of the file, without its line ending. Throws std::runtime_error with a one-line
// reason when the file cannot be read, has nothing on its first line, or is not UTF-8 text.
std::string read_password_file(const std::string& path);

// Overwrites the value at `at` in the process's argument memory, so the kernel shows "********"
// (or as many "*" as the value had bytes, when the arguments are not laid out back to back).
void hide_argument(int argc, char** argv, ArgPosition at);

}  // namespace kovo
