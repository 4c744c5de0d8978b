#pragma once
// Open files of the storage: read at explicit offsets (the page cache on the calling thread first), written
// in place, or written beside the file and put in its place at commit. Internal to the storage; the
// opening functions block: pool only.

#include "storage/fs_calls.hpp"
#include "storage/metadata_cache.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <string>

namespace kovo::storage::fs {

// A file to read through a descriptor that several holders may share.
std::unique_ptr<ReadFile> read_file(std::shared_ptr<const ReadDescriptor> open);

// Opened for reading: the open file's metadata decides whether it is read.
FsResult<OpenedFile> opened_file(Fd fd, bool cached);

// What a write file tells the cache once its change is made; nothing without a cache.
struct ChangeNotice {
    std::shared_ptr<MetadataCache> cache;
    std::string path;
    void operator()() const
    {
        if (cache) cache->changed(path);
    }
};

// A partial write, in place from options.offset, or a whole-file write beside the file (replacement.hpp).
// `keep_old` keeps what the write changes first: a copy of the file in place, the file a replacement drops.
FsResult<std::unique_ptr<WriteFile>> open_in_place(const char* path, const WriteOptions& options, ChangeNotice notice,
                                                   const KeepOld& keep_old);
FsResult<std::unique_ptr<WriteFile>> open_replacing(const char* path, const WriteOptions& options, ChangeNotice notice,
                                                    KeepOld keep_old);

// A regular file opened to be copied, with its permission bits.
struct CopySource {
    Fd fd;
    unsigned mode = 0;
};
// EISDIR for a directory, EINVAL for anything else but a regular file; a pipe does not hold the thread.
FsResult<CopySource> open_copy_source(int dir, const char* path);
// Gives `to` the source's permission bits and copies all of it there: the one copy of a regular file,
// for a COPY of a file and of each file of a tree.
FsResult<Done> copy_into(const CopySource& source, int to);

// A copy of the regular file `from` at `to`, made beside it and renamed over it only once complete.
FsResult<Done> copy_regular_file(const char* from, const std::string& to, KeepOld keep_old = {});

}  // namespace kovo::storage::fs
