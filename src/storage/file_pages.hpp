#pragma once
// The pages of an open file, as the sessions ask about them: cachestat(2) to ask, pread() to load,
// mmap() to hand the pages to writev(). Answered for the descriptor of a file the storage opened.

#include "common/file_span.hpp"

namespace kovo::storage::fs {

class DescriptorPages final : public FilePages {
public:
    explicit DescriptorPages(int fd) : fd_(fd) {}

    bool cached(std::uint64_t offset, std::uint64_t length) const override;
    bool holds(std::uint64_t offset, std::uint64_t length) const override;
    bool read(std::uint64_t offset, std::size_t length, std::string& out) const override;
    bool load(std::uint64_t offset, std::uint64_t length) const override;
    std::unique_ptr<MappedPages> map(std::uint64_t offset, std::uint64_t length) const override;

private:
    int fd_;  // owned by the file these pages are of
};

}  // namespace kovo::storage::fs
