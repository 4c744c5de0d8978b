// Lookup and one-time inflation of the embedded web files.
#include "assets/asset_table.hpp"

#include "common/media_types.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace kovo {
namespace {

std::string inflate_raw(const StoredAsset& file)
{
    // Allocated at the full stored size, so a single inflate call with Z_FINISH can complete the
    // stream.
    std::string out(file.size, '\0');
    z_stream stream{};
    // Negative window bits make zlib expect raw DEFLATE, with no header or checksum.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.deflated.data()));
    stream.avail_in = static_cast<uInt>(file.deflated.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_FINISH);
    // Z_STREAM_END alone would also accept a stream shorter than the stored size, or one with
    // input left over after its end.
    bool whole = status == Z_STREAM_END && stream.total_out == file.size && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) throw std::runtime_error("embedded file " + std::string(file.name) + " does not inflate");
    return out;
}

}  // namespace

AssetTable::AssetTable(std::span<const StoredAsset> files)
    : files_(files), kept_(std::make_unique<Kept[]>(files.size()))
{
}

const StoredAsset* AssetTable::find(std::string_view name) const
{
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const StoredAsset& file, std::string_view n) { return file.name < n; });
    if (it == files_.end() || it->name != name) return nullptr;
    return &*it;
}

std::optional<std::string_view> AssetTable::content(std::string_view name) const
{
    const StoredAsset* file = find(name);
    if (!file) return std::nullopt;
    // kept_ runs parallel to files_, so the entry's offset in the span picks its slot.
    Kept& kept = kept_[file - files_.data()];
    if (!kept.ready.load(std::memory_order_acquire)) {
        std::lock_guard lock(kept.inflating);
        // Another thread may have finished while this one waited; the mutex already orders the
        // memory, so a relaxed load is enough.
        if (!kept.ready.load(std::memory_order_relaxed)) {
            kept.bytes = inflate_raw(*file);
            // Stored only once bytes is complete: the release pairs with the acquire above, so a
            // reader that sees true also sees the whole string.
            kept.ready.store(true, std::memory_order_release);
        }
    }
    return std::string_view(kept.bytes);
}

const AssetTable& embedded_assets()
{
    // The language runs this initialisation once, even when threads race to it.
    static const AssetTable table(embedded_files());
    return table;
}

std::optional<Response> serve_asset(const AssetTable& table, std::string_view name)
{
    auto bytes = table.content(name);
    if (!bytes) return std::nullopt;
    Response res;
    res.headers.add("Content-Type", std::string(media_type_for(name)));
    res.headers.add("Cache-Control", "public, max-age=3600");
    res.body = *bytes;
    return res;
}

std::optional<Response> serve_asset(std::string_view name)
{
    return serve_asset(embedded_assets(), name);
}

}  // namespace kovo
