#pragma once
// Where the version store lives and how large it may grow, from the command line.

#include "server/args.hpp"
#include "storage/version_store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovo {

// "1048576", "512K", "64M", "1G" (binary multiples) as bytes; none for anything else.
std::optional<std::uint64_t> parse_size(std::string_view text);

// The default store of a content directory: a folder named for it (its last segment and a hash of its
// whole path) in "kovo-editor-ui/history" below `state_home` ($XDG_STATE_HOME, else ~/.local/state).
std::string default_history_dir(const std::string& state_home, const std::string& content_dir);

// The store the options ask for, opened; none with --no-history. Throws std::runtime_error with the
// reason when the folder lies inside the content directory (where clients would see it) or cannot be
// made or read.
std::shared_ptr<storage::VersionStore> open_history(const Args& args);

}  // namespace kovo
