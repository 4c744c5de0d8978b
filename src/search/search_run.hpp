#pragma once
// The streamed answer of a text search: the files are searched by threads of the blocking pool, as
// many as the process may run on, in chunks taken in the files' order; the answer sends each chunk's
// lines in that order as soon as the chunks before it are done. No chunk is taken once the lines
// found pass the limit (the first `limit` lines in order, and whether there were more, are then all
// in chunks already taken), nor too far ahead of what the client has read, so a slow reader holds a
// bounded number of lines.

#include "common/message.hpp"
#include "search/matcher.hpp"
#include "storage/tree_scan.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kovo::search {

// The files a search reads, one after the other: all of a tree, or those the index names.
class Files {
public:
    virtual ~Files() = default;
    virtual const storage::TreeMember* next() = 0;
};

class ScannedFiles final : public Files {
public:
    explicit ScannedFiles(storage::TreeScan scan) : scan_(std::move(scan)) {}
    const storage::TreeMember* next() override { return scan_.next(); }

private:
    storage::TreeScan scan_;
};

class ListedFiles final : public Files {
public:
    explicit ListedFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    const storage::TreeMember* next() override;

private:
    std::vector<std::string> paths_;
    std::size_t next_ = 0;
    storage::TreeMember current_;
};

std::unique_ptr<BodySource> search_body(std::string root, Matcher matcher, std::unique_ptr<Files> files,
                                        std::size_t limit);

}  // namespace kovo::search
