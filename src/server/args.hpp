#pragma once
// The settings, as the command line gives them (command_line.cpp); read-only once parsed.

#include <optional>
#include <string>
#include <vector>

namespace kovo {

// A field's initial value is its default; the help shows a non-empty text default.
struct Args {
    std::string content_dir = "./content";  // as written: any bytes, not resolved
    std::vector<std::string> allowed_ips;   // IPv4 or IPv6 addresses, in command-line order
    std::string dav_user = "admin";
    std::optional<std::string> dav_pass;    // present unless dav_guest
    bool dav_guest = false;
    bool file_api = false;                  // the editor's listing and file APIs
    std::vector<std::string> allowed_hosts;    // host names or IP literals without port
    std::vector<std::string> allowed_origins;  // scheme://host[:port]
    std::optional<std::string> dav_pass_file;  // the password is its first line; never with dav_pass
    std::optional<std::string> history_dir;    // the version store; by default below the user's state folder
    bool no_history = false;                   // keep no versions
    std::string history_max_size = "1G";       // bytes, or with K, M or G (binary)
    std::string search_memory = "512";         // MiB the search index may hold; digits only
};

}  // namespace kovo
