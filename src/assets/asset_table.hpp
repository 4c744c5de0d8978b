#pragma once
// The web files carried in the executable: raw DEFLATE streams, inflated once each on first use.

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

// One file as the build stored it. `deflated` is a raw DEFLATE stream (no zlib or gzip wrapper)
// of exactly `size` bytes once inflated; both views point into read-only data of the program.
struct StoredAsset {
    std::string_view name;
    std::string_view deflated;
    std::size_t size;
};

// The files the build embedded, sorted by name in byte order.
std::span<const StoredAsset> embedded_files();

// Looks files up by exact name. Each entry is inflated at most once: concurrent first uses wait
// for the one that inflates, later uses read the kept bytes without locking. A stream that does not
// inflate throws std::runtime_error and leaves the entry as it was, so a later use tries again.
class AssetTable {
public:
    explicit AssetTable(std::span<const StoredAsset> files);  // `files` sorted by name, outliving the table

    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The inflated bytes, kept for the life of the table; nothing for an unknown name.
    std::optional<std::string_view> content(std::string_view name) const;

private:
    struct Kept {
        std::atomic<bool> ready{false};
        std::mutex inflating;
        std::string bytes;
    };

    const StoredAsset* find(std::string_view name) const;

    std::span<const StoredAsset> files_;
    std::unique_ptr<Kept[]> kept_;
};

// The table of embedded_files(), built on first use and kept for the life of the process.
const AssetTable& embedded_assets();

// 200 with "Content-Type" and "Cache-Control" and the kept bytes as the body; nothing for an unknown name.
std::optional<Response> serve_asset(const AssetTable& table, std::string_view name);
std::optional<Response> serve_asset(std::string_view name);

}  // namespace kovo
