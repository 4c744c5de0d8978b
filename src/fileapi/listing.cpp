// GET|HEAD /api/files: a directory's members as a JSON array of {"name","path","is_dir","size"}.
// The members are those a PROPFIND of depth 1 lists (no symbolic links, no temporary names), less the
// names the page could not send back. Folders come first, then files, each by name in code-point order;
// as sorting needs every name, the names are held compactly while the JSON is written in pieces.
#include "fileapi/file_api.hpp"

#include "fileapi/query_path.hpp"

#include <algorithm>
#include <charconv>

namespace kovo::fileapi {

namespace {

constexpr std::size_t batch_size = 1024;       // directory entries per trip to the blocking pool
constexpr std::size_t piece_target = 64 * 1024;  // JSON bytes per piece of the body

constexpr Refusal not_a_folder{400, "Not a folder"};

struct Member {
    std::size_t name_at;  // in Members::names
    std::uint32_t name_size;
    bool is_dir;
    std::uint64_t size;
};

struct Members {
    std::string names;
    std::vector<Member> list;

    std::string_view name(const Member& m) const { return std::string_view(names).substr(m.name_at, m.name_size); }

    void add(std::string_view name, bool is_dir, std::uint64_t size)
    {
        list.push_back(Member{names.size(), static_cast<std::uint32_t>(name.size()), is_dir, size});
        names.append(name);
    }

    // UTF-8 code points compare as their bytes do, unsigned: char_traits<char> compares that way.
    void sort()
    {
        std::sort(list.begin(), list.end(), [this](const Member& a, const Member& b) {
            if (a.is_dir != b.is_dir) return a.is_dir;
            return name(a) < name(b);
        });
    }
};

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The text's characters for a JSON string, without the quotes; runs without escapes go whole.
void append_json_chars(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    while (!text.empty()) {
        auto plain = std::find_if(text.begin(), text.end(), [](char c) { return needs_escape(c); }) - text.begin();
        out.append(text.substr(0, plain));
        if (static_cast<std::size_t>(plain) == text.size()) return;
        auto c = static_cast<unsigned char>(text[plain]);
        if (c < 0x20) {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        } else {
            const char escaped[] = {'\\', static_cast<char>(c)};
            out.append(escaped, sizeof escaped);
        }
        text.remove_prefix(plain + 1);
    }
}

class ListingWriter {
public:
    ListingWriter(std::string dir, Members members) : prefix_(std::move(dir)), members_(std::move(members))
    {
        if (!prefix_.empty()) prefix_ += '/';
    }

    std::size_t count() const { return members_.list.size(); }

    void append_entry(std::string& out, std::size_t i) const
    {
        const Member& m = members_.list[i];
        std::string_view name = members_.name(m);
        out += i == 0 ? "{\"name\":\"" : ",{\"name\":\"";
        append_json_chars(out, name);
        out += "\",\"path\":\"";
        append_json_chars(out, prefix_);
        append_json_chars(out, name);
        if (m.is_dir) {
            out += "\",\"is_dir\":true,\"size\":null}";
            return;
        }
        out += "\",\"is_dir\":false,\"size\":";
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, m.size).ptr);
        out += '}';
    }

    std::uint64_t total_length() const
    {
        std::uint64_t total = 2;  // "[" and "]"
        std::string scratch;
        for (std::size_t i = 0; i < count(); ++i) {
            scratch.clear();
            append_entry(scratch, i);
            total += scratch.size();
        }
        return total;
    }

private:
    std::string prefix_;
    Members members_;
};

class ListingBody final : public BodySource {
public:
    explicit ListingBody(ListingWriter writer) : writer_(std::move(writer)) {}

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        buffer_.clear();
        if (ended_) co_return std::string_view();
        if (next_ == 0) buffer_ += '[';
        while (next_ < writer_.count() && buffer_.size() < piece_target) writer_.append_entry(buffer_, next_++);
        if (next_ == writer_.count()) {
            buffer_ += ']';
            ended_ = true;
        }
        co_return std::string_view(buffer_);
    }

private:
    ListingWriter writer_;
    std::string buffer_;
    std::size_t next_ = 0;
    bool ended_ = false;
};

asio::awaitable<Result<Members, Refusal>> read_members(const storage::Storage& store, const std::string& path)
{
    auto reader = co_await store.open_directory(path);
    if (!reader) co_return storage_refusal(reader.error());
    Members members;
    for (;;) {
        auto batch = co_await (*reader)->next(batch_size);
        if (!batch) co_return storage_refusal(batch.error());
        if (batch->empty()) break;
        for (const storage::DirEntry& entry : *batch) {
            if (entry.meta.kind == storage::Kind::symlink || !page_can_send(entry.name)) continue;
            bool is_dir = entry.meta.kind == storage::Kind::directory;
            members.add(entry.name, is_dir, entry.meta.size);
        }
    }
    members.sort();
    co_return members;
}

}  // namespace

asio::awaitable<Response> FileApi::list(const Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(path.error());
    auto meta = co_await store_.metadata(*path);
    if (!meta) co_return refusal_answer(storage_refusal(meta.error()));
    if (meta->kind != storage::Kind::directory) co_return refusal_answer(not_a_folder);
    auto members = co_await read_members(store_, *path);
    if (!members) co_return refusal_answer(members.error());

    ListingWriter writer(std::string(page_path(*path)), std::move(*members));
    Response res;
    res.headers.add("content-type", "application/json");
    res.headers.add("cache-control", "no-store");
    res.headers.add("Content-Length", std::to_string(writer.total_length()));
    if (req.method != "HEAD") res.body = std::make_unique<ListingBody>(std::move(writer));
    co_return res;
}

}  // namespace kovo::fileapi
