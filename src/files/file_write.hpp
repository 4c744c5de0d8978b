#pragma once
// A request body into a file: the one write behind PUT, PATCH and the editor's save. A whole-file write
// goes to an unnamed file beside the target and replaces it only once the body is complete, so a refused
// or cut-off write leaves the old file as it was; a partial one changes the file in place. A small body
// with its length announced is read first (it mostly came with the head) and written in one trip to the
// pool; a larger one is written as it arrives. "if-match: *" wants the file to exist, "if-none-match: *"
// wants it missing, and every HTTP precondition of the request is evaluated on the pool against the file
// as it is when the write opens and, for a whole-file write, again right before it is replaced: a
// version the client did not see is never overwritten.

#include "common/message.hpp"
#include "storage/storage.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace kovo::files {

struct WriteTarget {
    std::optional<std::uint64_t> length;  // the body's announced length; none when unknown
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();  // a longer body is refused
    bool partial = false;                 // written in place from `offset`; else the whole file, replaced
    std::uint64_t offset = 0;
    storage::Cause cause = storage::Cause::webdav;  // under which the replaced file's version is kept
};

enum class WriteRefusal {
    changed,    // a precondition does not hold for the file as it is (412)
    refused,    // the caller's own check refused the file it found (`error`: what the check returned)
    cut_off,    // the body ended early or could not be read (`error` says which)
    too_long,   // more bytes than announced
    too_large,  // more bytes than the limit, announced or received
    storage,    // the file system refused (`error`)
};

struct WriteFailure {
    WriteRefusal why;
    std::error_code error;
};

struct Written {
    bool existed = false;                   // the name had a file as the write opened
    std::optional<storage::Metadata> meta;  // of the new contents, when they could be looked at
};

// Writes the body of `req` to `path`. `check`, when given, is asked on the pool before the preconditions,
// about the file the write would change (null for a free name); an error it returns refuses the write.
// The body may be left unread after a refusal: the caller closes the connection then.
asio::awaitable<Result<Written, WriteFailure>> write_body(const storage::Storage& store, std::string_view path,
                                                          Request& req, WriteTarget target,
                                                          storage::WriteCheck check = nullptr);

}  // namespace kovo::files
