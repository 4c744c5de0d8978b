#pragma once
// The web files carried in the executable, each stored gzip- and Brotli-compressed; the gzip form is
// inflated once on first use for clients that take no compressed form.

#include "common/message.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovo {

// One compressed form as the build stored it, with its own strong entity tag (quotes included).
struct StoredForm {
    std::string_view bytes;
    std::string_view tag;
};

// One file as the build stored it; the views point into read-only data of the program.
struct StoredAsset {
    std::string_view name;
    std::size_t size;      // of the file itself
    std::string_view tag;  // the file's entity tag, quotes included
    StoredForm gzip;       // one gzip member (RFC 1952) that inflates to exactly `size` bytes
    StoredForm brotli;
};

// The files the build embedded, sorted by name in byte order.
std::span<const StoredAsset> embedded_files();

// Looks files up by exact name. Each entry is inflated at most once: concurrent first uses wait
// for the one that inflates, later uses read the kept bytes without locking. A stream that does not
// inflate throws std::runtime_error and leaves the entry as it was, so a later use tries again.
class AssetTable {
public:
    explicit AssetTable(std::span<const StoredAsset> files);  // `files` sorted by name, outliving the table

    const StoredAsset* find(std::string_view name) const;
    // The inflated bytes, kept for the life of the table; nothing for an unknown name.
    std::optional<std::string_view> content(std::string_view name) const;
    std::string_view content(const StoredAsset& file) const;  // `file` one of this table's

private:
    struct Kept {
        std::atomic<bool> ready{false};
        std::mutex inflating;
        std::string bytes;
    };

    std::span<const StoredAsset> files_;
    std::unique_ptr<Kept[]> kept_;
};

// The table of embedded_files(), built on first use and kept for the life of the process.
const AssetTable& embedded_assets();

// The answer for an embedded file, nothing for an unknown name: 200 with "Content-Type", "Cache-Control"
// (a year and immutable below /vendor/<package>/<version>/, an hour otherwise) and "ETag", or 304 when
// "if-none-match" holds that tag. The body is the stored form the request accepts (Brotli, then gzip:
// then "Content-Encoding" says which), the inflated bytes for a client that takes neither or asks
// for a range; "Vary: accept-encoding" either way. Nothing is compressed here.
std::optional<Response> serve_asset(const AssetTable& table, std::string_view name, const Headers& request);
std::optional<Response> serve_asset(std::string_view name, const Headers& request);

}  // namespace kovo
