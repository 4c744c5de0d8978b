// GET|HEAD /api/files: a directory's members as a JSON array of {"name","path","is_dir","size","mtime"}.
// The members are those a PROPFIND of depth 1 lists (no symbolic links, no temporary names), less the
// names the page could not send back. Folders come first, then files, each by name in code-point order.
// While the storage keeps the directory's listing, the JSON made from it is kept beside it, and asking
// again sends the kept text as it is. A listing too large to keep is sorted from compact records (name,
// kind, size) and its JSON written in pieces as the session takes them, never held whole.
#include "fileapi/file_api.hpp"

#include "fileapi/json_text.hpp"
#include "fileapi/query_path.hpp"
#include "common/http_date.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

namespace kovo::fileapi {

namespace {

constexpr std::size_t batch_size = 1024;         // directory entries per trip to the blocking pool
constexpr std::size_t piece_target = 64 * 1024;  // JSON bytes per piece of a streamed body
constexpr std::size_t least_piece = 16 * 1024;   // of a kept text, however little room the session has

constexpr Refusal not_a_folder{400, "Not a folder"};
constexpr Refusal too_many{507, "The folder is too large to list"};

struct Member {
    std::string_view name;
    bool is_dir;
    std::uint64_t size;
    std::optional<std::int64_t> mtime;  // seconds since the epoch
};

// The members to sort, each one record in blocks that never move, so that growing copies nothing and
// sorting moves only 32-bit references: whether a folder (1 byte), the name's length (1: a directory
// entry's name has at most 255 bytes), the name, the size in 7-bit groups, lowest first (1 byte
// up to 127, 4 up to 256 MiB), then the modification time's seconds (8 bytes; `no_time` for none).
class Members {
public:
    // False once the records would pass what a reference reaches (4 GiB).
    bool add(const Member& m)
    {
        char size[10];
        std::size_t size_length = 0;
        for (std::uint64_t rest = m.size;; rest >>= 7) {
            size[size_length++] = static_cast<char>((rest & 0x7F) | (rest > 0x7F ? 0x80 : 0));
            if (rest <= 0x7F) break;
        }
        std::size_t length = 2 + m.name.size() + size_length + sizeof(std::int64_t);
        if (blocks_.empty() || block_size - used_ < length) {
            if (blocks_.size() == max_blocks) return false;
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
            used_ = 0;
        }
        char* record = blocks_.back().get() + used_;
        record[0] = m.is_dir ? 1 : 0;
        record[1] = static_cast<char>(static_cast<unsigned char>(m.name.size()));
        std::memcpy(record + 2, m.name.data(), m.name.size());
        std::memcpy(record + 2 + m.name.size(), size, size_length);
        std::int64_t mtime = m.mtime.value_or(no_time);
        std::memcpy(record + 2 + m.name.size() + size_length, &mtime, sizeof mtime);
        records_.push_back(static_cast<std::uint32_t>((blocks_.size() - 1) * block_size + used_));
        used_ += length;
        return true;
    }

    // UTF-8 code points compare as their bytes do, unsigned: char_traits<char> compares that way.
    void sort()
    {
        std::sort(records_.begin(), records_.end(), [this](std::uint32_t a, std::uint32_t b) {
            const char* x = record(a);
            const char* y = record(b);
            if (x[0] != y[0]) return x[0] > y[0];
            return name_of(x) < name_of(y);
        });
    }

    std::size_t count() const { return records_.size(); }

    Member operator[](std::size_t i) const
    {
        const char* at = record(records_[i]);
        Member m{name_of(at), at[0] != 0, 0, std::nullopt};
        const auto* size = reinterpret_cast<const unsigned char*>(m.name.data() + m.name.size());
        for (int shift = 0;; shift += 7, ++size) {
            m.size |= std::uint64_t(*size & 0x7F) << shift;
            if (!(*size & 0x80)) break;
        }
        std::int64_t mtime;
        std::memcpy(&mtime, size + 1, sizeof mtime);
        if (mtime != no_time) m.mtime = mtime;
        return m;
    }

private:
    static constexpr std::size_t block_size = 64 * 1024;
    static constexpr std::int64_t no_time = std::numeric_limits<std::int64_t>::min();
    static constexpr std::size_t max_blocks = (std::size_t(1) << 32) / block_size;

    const char* record(std::uint32_t ref) const { return blocks_[ref / block_size].get() + ref % block_size; }

    static std::string_view name_of(const char* record)
    {
        return std::string_view(record + 2, static_cast<unsigned char>(record[1]));
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;  // of the last block
    std::vector<std::uint32_t> records_;
};

// The array's text, member by member.
class JsonWriter {
public:
    // `dir`: the directory as the page writes it ("" for the root).
    explicit JsonWriter(std::string_view dir)
    {
        append_json_chars(prefix_, dir);
        if (!dir.empty()) prefix_ += '/';
    }

    void append(std::string& out, const Member& m, bool first)
    {
        name_.clear();
        append_json_chars(name_, m.name);
        out += first ? "{\"name\":\"" : ",{\"name\":\"";
        out += name_;
        out += "\",\"path\":\"";
        out += prefix_;
        out += name_;
        if (m.is_dir) {
            out += "\",\"is_dir\":true,\"size\":null";
        } else {
            out += "\",\"is_dir\":false,\"size\":";
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, m.size).ptr);
        }
        if (m.mtime) {
            out += ",\"mtime\":\"";
            out += rfc3339(*m.mtime, 0);
            out += "\"}";
        } else {
            out += ",\"mtime\":null}";
        }
    }

private:
    std::string prefix_;  // escaped, with its final "/"
    std::string name_;    // the escaped name of the member being written
};

std::string whole_json(const Members& members, JsonWriter& writer)
{
    std::string text = "[";
    for (std::size_t i = 0; i < members.count(); ++i) writer.append(text, members[i], i == 0);
    text += ']';
    return text;
}

// A kept text, sent without a copy: the session holds the view while it writes it.
class KeptBody final : public BodySource {
public:
    explicit KeptBody(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        auto piece = std::string_view(*text_).substr(sent_, std::max<std::uint64_t>(room(), least_piece));
        sent_ += piece.size();
        co_return piece;
    }

private:
    std::shared_ptr<const std::string> text_;
    std::size_t sent_ = 0;
};

// A listing too large to keep, written piece by piece.
class StreamedBody final : public BodySource {
public:
    StreamedBody(Members members, JsonWriter writer) : members_(std::move(members)), writer_(std::move(writer)) {}

    // "[" and "]" and every member's text, written once to be counted.
    std::uint64_t length()
    {
        std::uint64_t total = 2;
        for (std::size_t i = 0; i < members_.count(); ++i) {
            buffer_.clear();
            writer_.append(buffer_, members_[i], i == 0);
            total += buffer_.size();
        }
        buffer_.clear();
        return total;
    }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        buffer_.clear();
        if (ended_) co_return std::string_view();
        if (next_ == 0) buffer_ += '[';
        while (next_ < members_.count() && buffer_.size() < piece_target) {
            writer_.append(buffer_, members_[next_], next_ == 0);
            ++next_;
        }
        if (next_ == members_.count()) {
            buffer_ += ']';
            ended_ = true;
        }
        co_return std::string_view(buffer_);
    }

private:
    Members members_;
    JsonWriter writer_;
    std::string buffer_;
    std::size_t next_ = 0;
    bool ended_ = false;
};

asio::awaitable<Result<Members, Refusal>> read_members(storage::DirectoryReader& reader)
{
    Members members;
    for (;;) {
        auto batch = co_await reader.next(batch_size);
        if (!batch) co_return storage_refusal(batch.error());
        if (batch->empty()) break;
        for (const storage::DirEntry& entry : *batch) {
            if (entry.meta.kind == storage::Kind::symlink || !page_can_send(entry.name)) continue;
            bool is_dir = entry.meta.kind == storage::Kind::directory;
            std::optional<std::int64_t> mtime;
            if (entry.meta.mtime) mtime = entry.meta.mtime->sec;
            if (!members.add(Member{entry.name, is_dir, is_dir ? 0 : entry.meta.size, mtime})) co_return too_many;
        }
    }
    members.sort();
    co_return members;
}

Response listing_answer(std::uint64_t length)
{
    Response res;
    res.headers.add("content-type", "application/json");
    res.headers.add("cache-control", "no-store");
    res.headers.add("Content-Length", std::to_string(length));
    return res;
}

}  // namespace

asio::awaitable<Response> FileApi::list(const Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(path.error());
    auto meta = co_await store_->metadata(*path);
    if (!meta) co_return refusal_answer(storage_refusal(meta.error()));
    if (meta->kind != storage::Kind::directory) co_return refusal_answer(not_a_folder);
    auto reader = co_await store_->open_directory(*path);
    if (!reader) co_return refusal_answer(storage_refusal(reader.error()));
    storage::DirectoryReader& dir = **reader;
    bool head = req.method == "HEAD";

    // A listing the storage keeps is answered with the JSON made of it before, while it stands.
    const storage::ListingState* state = dir.kept();
    const files::ListingKey key{files::ListingText::json_listing, *path, {}};
    std::shared_ptr<const std::string> kept;
    if (state) kept = texts_->whole(key, *state);
    if (!kept) {
        auto members = co_await read_members(dir);
        if (!members) co_return refusal_answer(members.error());
        JsonWriter writer(page_path(*path));
        if (!state) {
            auto body = std::make_unique<StreamedBody>(std::move(*members), std::move(writer));
            Response res = listing_answer(body->length());
            if (!head) res.body = std::move(body);
            co_return res;
        }
        kept = texts_->keep_whole(key, *state, whole_json(*members, writer));
    }
    Response res = listing_answer(kept->size());
    if (!head) res.body = std::make_unique<KeptBody>(std::move(kept));
    co_return res;
}

}  // namespace kovo::fileapi
