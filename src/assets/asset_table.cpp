// Lookup, one-time inflation and delivery of the embedded web files.
#include "assets/asset_table.hpp"

#include "assets/negotiation.hpp"
#include "common/media_types.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kovo {
namespace {

// The output is allocated at its final size up front, so a single inflate call with Z_FINISH can
// do the whole job without a growing buffer.
std::string inflate_gzip(const StoredAsset& file)
{
    std::string out(file.size, '\0');
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
    // wrapper.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.gzip.bytes.data()));
    stream.avail_in = static_cast<uInt>(file.gzip.bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_FINISH);
    // Z_STREAM_END alone is not enough: a stream shorter than file.size would leave zero bytes at
    // the end of `out`, and leftover input would mean more than one gzip member. The counters are
    // read before inflateEnd, which also runs ahead of the throw so that zlib's state is freed on
    // failure.
    bool whole = status == Z_STREAM_END && stream.total_out == file.size && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) throw std::runtime_error("embedded file " + std::string(file.name) + " does not inflate");
    return out;
}

// "vendor/<package>/<version>/...", the version starting with a digit: a name that never changes bytes.
bool is_versioned(std::string_view name)
{
    // For "vendor/a/1.2/x.js" the first cut leaves "a/1.2/x.js" and the second "1.2/x.js": a digit
    // leads and something follows the slash, so true. "vendor/a/1.2/" fails because nothing
    // follows its last slash.
    if (!name.starts_with("vendor/")) return false;
    name.remove_prefix(7);
    std::size_t slash = name.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
    slash = name.find('/');
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && slash != std::string_view::npos &&
           slash + 1 < name.size();
}

// A compressed form is worth sending only when it is the smaller.
const StoredForm* form_to_send(const StoredAsset& file, const Headers& request)
{
    if (request.contains("range")) return nullptr;  // ranges count bytes of the file itself
    AcceptedCodings accepted = accepted_codings(request);
    if (accepted.brotli && file.brotli.bytes.size() < file.size) return &file.brotli;
    if (accepted.gzip && file.gzip.bytes.size() < file.size) return &file.gzip;
    return nullptr;
}

}  // namespace

AssetTable::AssetTable(std::span<const StoredAsset> files)
    : files_(files), kept_(std::make_unique<Kept[]>(files.size()))
{
}

const StoredAsset* AssetTable::find(std::string_view name) const
{
    // The binary search relies on the byte order of the names and yields the first entry not below
    // `name`, which may be a different file, hence the equality check.
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const StoredAsset& file, std::string_view n) { return file.name < n; });
    if (it == files_.end() || it->name != name) return nullptr;
    return &*it;
}

std::string_view AssetTable::content(const StoredAsset& file) const
{
    // The slot index is the entry's position in files_, so `file` must be a reference into that
    // span; a copy of an entry would give a meaningless index.
    Kept& kept = kept_[&file - files_.data()];
    // This acquire pairs with the release store below: a thread that sees `ready` also sees the
    // finished bytes.
    if (!kept.ready.load(std::memory_order_acquire)) {
        std::lock_guard lock(kept.inflating);
        // Another thread may have inflated the entry while this one waited for the lock; the mutex
        // already orders the two, so relaxed is enough.
        if (!kept.ready.load(std::memory_order_relaxed)) {
            kept.bytes = inflate_gzip(file);
            kept.ready.store(true, std::memory_order_release);
        }
    }
    return kept.bytes;
}

std::optional<std::string_view> AssetTable::content(std::string_view name) const
{
    const StoredAsset* file = find(name);
    if (!file) return std::nullopt;
    return content(*file);
}

const AssetTable& embedded_assets()
{
    static const AssetTable table(embedded_files());
    return table;
}

std::optional<Response> serve_asset(const AssetTable& table, std::string_view name, const Headers& request)
{
    const StoredAsset* file = table.find(name);
    if (!file) return std::nullopt;
    const StoredForm* form = form_to_send(*file, request);
    // Each form has its own tag, so a client holding the gzip bytes is not told 304 when Brotli
    // would be sent.
    std::string_view tag = form ? form->tag : file->tag;
    Response res;
    res.headers.add("Content-Type", Headers::Text::lasting(media_type_for(name)));
    res.headers.add("Cache-Control",
                    is_versioned(name) ? "public, max-age=31536000, immutable" : "public, max-age=3600");
    res.headers.add("ETag", Headers::Text::lasting(tag));
    res.headers.add("Vary", "accept-encoding");
    if (form) res.headers.add("Content-Encoding", form == &file->brotli ? "br" : "gzip");
    // Checked after the headers are added, so a 304 carries them too, and before content(), so it
    // never triggers an inflation.
    if (none_match_hits(request, tag)) {
        res.status = 304;
        return res;
    }
    res.body = form ? form->bytes : table.content(*file);
    return res;
}

std::optional<Response> serve_asset(std::string_view name, const Headers& request)
{
    return serve_asset(embedded_assets(), name, request);
}

}  // namespace kovo
