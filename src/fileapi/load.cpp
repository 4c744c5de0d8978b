// GET|HEAD /api/file: the file's bytes unchanged, streamed (sendfile on HTTP/1). 404 means only that the
// file does not exist, since the editor then opens an empty new file: a folder, or anything that is not a
// regular file, answers 409, and a refusal of the file system its own status. With the `download` key the
// browser is told to save the file under its name, with its media type.
#include "fileapi/file_api.hpp"

#include "common/media_types.hpp"
#include "fileapi/disposition.hpp"
#include "fileapi/query_path.hpp"
#include "files/file_body.hpp"

namespace kovo::fileapi {

namespace {

constexpr Refusal is_a_folder{409, "Is a folder"};
constexpr Refusal not_a_file{409, "Not a regular file"};

Refusal kind_refusal(storage::Kind kind) { return kind == storage::Kind::directory ? is_a_folder : not_a_file; }

}  // namespace

FileApi::FileApi(std::shared_ptr<const storage::Storage> store)
    : store_(std::move(store)), texts_(std::make_shared<files::ListingTexts>())
{
}

asio::awaitable<Response> FileApi::load(const Request& req) const
{
    auto path = resource_path_of(req.target);
    if (!path) co_return refusal_answer(path.error());
    // Only a regular file is opened: opening a pipe waits for a writer, and a device may act on it.
    auto opened = co_await store_->open_file(*path);
    if (!opened) co_return refusal_answer(storage_refusal(opened.error()));
    if (!opened->file) co_return refusal_answer(kind_refusal(opened->meta.kind));

    Response res;
    if (query_value(query_of(req.target), "download")) {
        std::string_view name = std::string_view(*path).substr(path->rfind('/') + 1);
        res.headers.add("content-type", Headers::Text::lasting(media_type_for(name)));
        res.headers.add("content-disposition", attachment_disposition(name));
    } else {
        res.headers.add("content-type", "text/plain; charset=utf-8");
    }
    res.headers.add("cache-control", "no-store");
    files::add_whole_file(res, req.method, std::move(*opened));
    co_return res;
}

}  // namespace kovo::fileapi
