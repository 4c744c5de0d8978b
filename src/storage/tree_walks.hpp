#pragma once
// Removing and copying whole trees in one trip to the blocking pool: one thread switch per tree instead
// of several per member. Blocking: pool only.

#include "storage/storage.hpp"

#include <dirent.h>

#include <string>
#include <vector>

namespace kovo::storage::fs {

// Resource paths below the content directory `root`; failures go to `failures` in walk order.
struct TreeWalk {
    const std::string& root;
    std::vector<TreeFailure>& failures;
    std::shared_ptr<VersionStore> versions;  // where removed files are kept first; none: nowhere

    // As Storage::remove_tree and Storage::copy_tree, without the final flush.
    bool remove(const std::string& path, bool directory);
    void copy_members(const std::string& from, const std::string& to, const std::string& report_as);

private:
    struct CopyPaths {
        const std::string& from;
        const std::string& to;
        const std::string& report_as;
    };
    bool remove_members(DIR* dir, const std::string& path);
    void copy_members_at(DIR* from, int to, const CopyPaths& paths);
};

}  // namespace kovo::storage::fs
