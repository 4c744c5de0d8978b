// GET|HEAD /api/zip?path=P[&path=P2…]: files and folders of the content directory as one zip archive,
// made while it is sent. Each path is stored under its path relative to the first one's folder, so every
// path must lie in that folder. Members are stored (not compressed: notes are small and pictures are
// compressed already), names in UTF-8; symbolic links, and names the listing leaves out, are left out.
// Memory stays flat in the size of the tree: one piece of one file at a time, and the walk holds the
// names of the folders it has still to enter.
#include "fileapi/file_api.hpp"

#include "fileapi/disposition.hpp"
#include "fileapi/query_path.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>

namespace kovo::fileapi {

namespace {

constexpr std::size_t batch_size = 1024;         // directory entries per trip to the blocking pool
constexpr std::size_t most_piece = 256 * 1024;   // bytes per piece of the body
constexpr std::size_t least_piece = 16 * 1024;   // however little room the session has

constexpr Refusal not_in_one_folder{400, "Every path must lie in the folder of the first one"};
constexpr Refusal not_a_file{409, "Not a regular file"};
constexpr Refusal not_found{404, "Not found"};

// A member still to be written: a file, or a folder whose own members are still to be read.
struct Member {
    std::string path;  // resource path
    std::string name;  // in the archive; "" for the content directory itself
    bool is_dir = false;
};

std::string_view last_segment(std::string_view path)
{
    while (path.ends_with('/')) path.remove_suffix(1);
    return path.substr(path.rfind('/') + 1);
}

// The folder a resource path lies in, as a collection ("/" for the root and its members).
std::string folder_of(std::string_view path)
{
    while (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path.substr(0, path.rfind('/') + 1));
}

std::error_code archive_failed() { return std::make_error_code(std::errc::io_error); }

// A member that went away since its folder was read is left out; any other failure cuts the body short,
// so that an archive with a member missing is never taken for whole.
std::error_code unless_gone(std::error_code ec)
{
    return storage::error_class(ec) == storage::ErrorClass::not_found ? std::error_code() : ec;
}

class ZipBody final : public BodySource {
public:
    ZipBody(std::shared_ptr<const storage::Storage> store, std::vector<Member> members)
        : store_(std::move(store)), pending_(std::move(members)), chunk_(std::make_unique_for_overwrite<char[]>(most_piece))
    {
        std::reverse(pending_.begin(), pending_.end());
        archive_ = archive_write_new();
        archive_write_set_format_zip(archive_);
        archive_write_set_options(archive_, "zip:compression=store,zip:hdrcharset=UTF-8");
        // No blocking: every byte goes to the piece being made as soon as it is written.
        archive_write_set_bytes_per_block(archive_, 0);
        archive_write_open2(archive_, this, nullptr, &ZipBody::take, nullptr, nullptr);
        entry_ = archive_entry_new();
    }

    ~ZipBody() override
    {
        archive_entry_free(entry_);
        archive_write_free(archive_);
    }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        piece_.clear();
        std::size_t target = std::clamp<std::uint64_t>(room(), least_piece, most_piece);
        while (piece_.size() < target && !closed_) {
            std::error_code ec;
            if (file_) ec = co_await copy_some(target - piece_.size());
            else if (!pending_.empty()) ec = co_await start_member();
            else ec = close();
            if (ec) co_return ec;
        }
        co_return std::string_view(piece_);
    }

private:
    static la_ssize_t take(archive*, void* self, const void* data, std::size_t size)
    {
        static_cast<ZipBody*>(self)->piece_.append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    }

    std::error_code header(const std::string& name, bool is_dir, const storage::Metadata& meta)
    {
        archive_entry_clear(entry_);
        archive_entry_set_pathname_utf8(entry_, is_dir ? (name + '/').c_str() : name.c_str());
        archive_entry_set_filetype(entry_, is_dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry_, is_dir ? 0755 : 0644);
        if (!is_dir) archive_entry_set_size(entry_, static_cast<la_int64_t>(meta.size));
        if (meta.mtime) archive_entry_set_mtime(entry_, meta.mtime->sec, meta.mtime->nsec);
        return archive_write_header(archive_, entry_) == ARCHIVE_OK ? std::error_code() : archive_failed();
    }

    // A member that is no longer a regular file or a folder is left out.
    asio::awaitable<std::error_code> start_member()
    {
        Member member = std::move(pending_.back());
        pending_.pop_back();
        if (!member.is_dir) {
            auto opened = co_await store_->open_file(member.path);
            if (!opened) co_return unless_gone(opened.error());
            if (!opened->file) co_return std::error_code();
            if (auto ec = header(member.name, false, opened->meta)) co_return ec;
            file_ = std::move(opened->file);
            left_ = opened->meta.size;
            co_return std::error_code();
        }
        auto reader = co_await store_->open_directory(member.path);
        if (!reader) co_return unless_gone(reader.error());
        std::vector<Member> inside;
        for (;;) {
            auto batch = co_await (*reader)->next(batch_size);
            if (!batch) co_return batch.error();
            if (batch->empty()) break;
            for (storage::DirEntry& entry : *batch) {
                bool is_dir = entry.meta.kind == storage::Kind::directory;
                if ((!is_dir && entry.meta.kind != storage::Kind::file) || !page_can_send(entry.name)) continue;
                std::string path = storage::as_collection(member.path) + entry.name;
                std::string name = member.name.empty() ? entry.name : member.name + '/' + entry.name;
                inside.push_back(Member{std::move(path), std::move(name), is_dir});
            }
        }
        if (!member.name.empty()) {
            auto meta = co_await store_->metadata(member.path);
            if (auto ec = header(member.name, true, meta ? *meta : storage::Metadata{})) co_return ec;
        }
        // Popped from the back: the members go in name order.
        std::sort(inside.begin(), inside.end(), [](const Member& a, const Member& b) { return a.name > b.name; });
        std::move(inside.begin(), inside.end(), std::back_inserter(pending_));
        co_return std::error_code();
    }

    // A file that grew is stored at the size it had when opened; one that shrank is stored as far as it
    // goes (the archive says so in the member's data descriptor).
    asio::awaitable<std::error_code> copy_some(std::size_t wanted)
    {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, std::max(wanted, least_piece)));
        n = std::min(n, most_piece);
        std::size_t got = 0;
        if (n > 0) {
            auto read = co_await file_->read(chunk_.get(), n);
            if (!read) co_return read.error();
            got = *read;
            if (got > 0 && archive_write_data(archive_, chunk_.get(), got) != static_cast<la_ssize_t>(got))
                co_return archive_failed();
            left_ -= got;
        }
        if (got == 0 || left_ == 0) {
            file_.reset();
            if (archive_write_finish_entry(archive_) != ARCHIVE_OK) co_return archive_failed();
        }
        co_return std::error_code();
    }

    std::error_code close()
    {
        closed_ = true;
        return archive_write_close(archive_) == ARCHIVE_OK ? std::error_code() : archive_failed();
    }

    std::shared_ptr<const storage::Storage> store_;
    std::vector<Member> pending_;  // the next member last
    std::unique_ptr<storage::ReadFile> file_;  // the file being copied, if any
    std::uint64_t left_ = 0;                    // of it
    std::unique_ptr<char[]> chunk_;
    std::string piece_;
    archive* archive_ = nullptr;
    archive_entry* entry_ = nullptr;
    bool closed_ = false;
};

// The download's name: the one member's, else the folder's that holds them; "files" for the root.
std::string archive_name(const std::vector<Member>& members, std::string_view folder)
{
    std::string_view name = members.size() == 1 ? last_segment(members.front().path) : last_segment(folder);
    return std::string(name.empty() ? "files" : name) + ".zip";
}

}  // namespace

asio::awaitable<Response> FileApi::zip(const Request& req) const
{
    std::vector<std::string> values = query_values(query_of(req.target), "path");
    if (values.empty()) values.emplace_back();
    std::vector<std::string> paths;
    for (const std::string& value : values) {
        auto path = resource_path_from(value);
        if (!path) co_return refusal_answer(path.error());
        paths.push_back(std::move(*path));
    }
    std::string folder = paths.front() == "/" ? std::string("/") : folder_of(paths.front());

    // A path named twice, or lying inside another one named, is stored once.
    std::sort(paths.begin(), paths.end());
    std::vector<Member> members;
    for (std::string& path : paths) {
        if (path != "/" && !path.starts_with(folder)) co_return refusal_answer(not_in_one_folder);
        if (!members.empty() && (path == members.back().path || path.starts_with(storage::as_collection(members.back().path))))
            continue;
        auto meta = co_await store_->link_metadata(path);
        if (!meta) co_return refusal_answer(storage_refusal(meta.error()));
        // Left out as the listing leaves it out.
        if (meta->kind == storage::Kind::symlink) co_return refusal_answer(not_found);
        if (meta->kind == storage::Kind::other) co_return refusal_answer(not_a_file);
        std::string name = path == "/" ? std::string() : path.substr(folder.size());
        while (name.ends_with('/')) name.pop_back();
        members.push_back(Member{path, std::move(name), meta->kind == storage::Kind::directory});
    }

    Response res;
    res.headers.add("content-type", "application/zip");
    res.headers.add("content-disposition", attachment_disposition(archive_name(members, folder)));
    res.headers.add("cache-control", "no-store");
    if (req.method != "HEAD") res.body = std::make_unique<ZipBody>(store_, std::move(members));
    co_return res;
}

}  // namespace kovo::fileapi
