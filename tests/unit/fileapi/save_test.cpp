// POST /api/file through the file API on a fresh content directory: what each outcome answers, and that
// a refused or failed save leaves the file that was there.
#include "fileapi/file_api.hpp"

#include "common/http_date.hpp"
#include "storage/storage.hpp"
#include "support/in_process.hpp"
#include "support/injected_fault.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace kovo::fileapi {
namespace {

namespace stdfs = std::filesystem;
using kovo::testing::Collected;

// Each test gets its own directory, storage and FileApi, so files left by one test cannot change
// another's entry counts or tags. Requests go through handler_ within the process, while put,
// contents and entries go straight to the disk, so results are checked without relying on the code
// under test.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/kovo-save-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and dir_ is set only afterwards.
        ASSERT_TRUE(::mkdtemp(name));
        dir_ = name;
        store_ = std::make_shared<const storage::Storage>(dir_.string());
        api_ = std::make_shared<FileApi>(store_);
        // The lambda holds its own shared pointer, so the FileApi lives as long as any copy of the
        // handler.
        handler_ = [api = api_](Request& req) { return api->save(req); };
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    stdfs::path at(const std::string& rel) const { return dir_ / rel; }
    void put(const std::string& rel, const std::string& content) const
    {
        // Truncates a file that exists. The temporary stream is closed at the end of the
        // statement, so the content is written out before put returns.
        std::ofstream(at(rel), std::ios::binary) << content;
    }
    std::string contents(const std::string& rel) const
    {
        std::ifstream in(at(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Builds the tag as a header carries it, quotes included. It is read anew from the file's
    // present metadata, so call it before a change to get the old version's tag and after it to
    // get the new one's.
    std::string tag_of(const std::string& rel) const
    {
        auto meta = kovo::testing::run(store_->metadata("/" + rel));
        return meta ? "\"" + storage::entity_tag(*meta).value_or("") + "\"" : "";
    }
    // Counts everything directly in the directory, so a temporary file left behind by a save shows
    // up as one entry too many.
    std::size_t entries() const { return std::distance(stdfs::directory_iterator(dir_), {}); }

    Collected save(const std::string& path, Headers headers, BodyReader& body) const
    {
        // The path goes into the query as it stands; a name with "&", "%" or "+" would have to be
        // encoded by the caller.
        return kovo::testing::call(handler_, "POST", "/api/file?path=" + path, std::move(headers), body);
    }
    Collected save(const std::string& path, Headers headers, std::vector<std::string> pieces) const
    {
        kovo::testing::PiecesBody body(std::move(pieces));
        return save(path, std::move(headers), body);
    }

    stdfs::path dir_;
    std::shared_ptr<const storage::Storage> store_;
    std::shared_ptr<FileApi> api_;
    Handler handler_;
};

Headers with_length(std::size_t length)
{
    Headers headers;
    headers.add("Content-Length", std::to_string(length));
    return headers;
}

bool closes(const Collected& res) { return res.header("connection") == "close"; }

TEST_F(SaveTest, CreatesThenReplacesWithTheNewValidators)
{
    auto created = save("notes.md", with_length(5), {"hel", "lo"});
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(contents("notes.md"), "hello");
    EXPECT_EQ(created.header("etag"), tag_of("notes.md"));
    EXPECT_TRUE(created.header("last-modified"));

    // The tag is read after the first save, so the guard names the version now on disk and the
    // replacement goes through with 200 instead of 201.
    Headers guarded = with_length(2);
    guarded.add("if-match", tag_of("notes.md"));
    auto replaced = save("notes.md", guarded, {"hi"});
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(contents("notes.md"), "hi");
    EXPECT_EQ(replaced.header("etag"), tag_of("notes.md"));
    EXPECT_NE(replaced.header("etag"), created.header("etag"));
}

// Every refusal closes, says why, and keeps what was there.
TEST_F(SaveTest, RefusalsKeepWhatWasThere)
{
    stdfs::create_directory(at("folder"));
    ::mkfifo(at("pipe").c_str(), 0600);
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
        // Left empty in a row, it is a default error_code, which means no error.
        std::error_code fail;  // the body's reading fails after its pieces
        int status;
        const char* reason;
    };
    // Every row sends the same four bytes, "new" and "!". An announced length of 2 is therefore
    // exceeded, and the "cut off" row fails only after all four have arrived. The row that is too
    // large announces 64 MiB plus one byte, 67108865, but still sends four, so the announcement
    // alone has to bring the 413.
    const Case cases[] = {
        {"a folder", "folder", {}, {}, 409, "Is a folder"},
        {"a folder where the opened file was", "folder", {{"if-match", "\"tag-of-a-file\""}}, {}, 409, "Is a folder"},
        {"not a regular file", "pipe", {}, {}, 409, "Not a regular file"},
        {"no such folder", "missing/f.txt", {}, {}, 409, "The folder does not exist"},
        {"announced too large", "f.txt", {{"Content-Length", std::to_string((64u << 20) + 1)}}, {}, 413,
         "The file is too large"},
        {"longer than announced", "f.txt", {{"Content-Length", "2"}}, {}, 400, "The upload is longer than announced"},
        {"cut off", "f.txt", {}, std::make_error_code(std::errc::connection_reset), 400, "The upload was cut off"},
        {"if-none-match * on a file", "f.txt", {{"if-none-match", "*"}}, {}, 412,
         "The file was changed since it was opened"},
        {"if-match * on a free name", "new.txt", {{"if-match", "*"}}, {}, 412,
         "The file was changed since it was opened"},
        {"if-match another tag", "f.txt", {{"if-match", "\"other\""}}, {}, 412,
         "The file was changed since it was opened"},
        {"leaves the folder", "../f.txt", {}, {}, 403, "The path leaves the content directory"},
    };
    put("f.txt", "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Headers headers;
        for (const auto& [name, value] : c.fields) headers.add(name, value);
        kovo::testing::PiecesBody body({"new", "!"}, c.fail);
        auto res = save(c.path, headers, body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.reason);
        EXPECT_TRUE(closes(res));
        EXPECT_EQ(contents("f.txt"), "old");
        EXPECT_FALSE(stdfs::exists(at("new.txt")));
        // The three are "folder", "pipe" and "f.txt"; a new file or a leftover temporary one would
        // make four.
        EXPECT_EQ(entries(), 3u);
    }
}

// A storage call failing at any step of a save answers by the error's class and keeps what was there,
// streamed (four pieces of 256 KiB, a write each) or at once (one small body).
TEST_F(SaveTest, StorageFailureAtAnyStepKeepsTheOldFile)
{
    using kovo::testing::Call;
    // Four pieces of 256 KiB make 1 MiB, enough separate writes for a row to fail the first,
    // second or third.
    const std::vector<std::string> large(4, std::string(256 * 1024, 'z'));
    const std::vector<std::string> small{"new!"};
    // The status follows the error, not the step: EIO answers 500 for a write, a sync or a rename,
    // and both ENOSPC and EDQUOT answer 507. The body is held by reference, so the two vectors
    // above must outlive the table.
    const struct {
        const char* path;
        const std::vector<std::string>& body;
        Call call;
        int nth, error;
        int status;
    } cases[] = {
        {"f.txt", large, Call::write, 3, EIO, 500},       {"f.txt", large, Call::write, 1, EFBIG, 413},
        {"f.txt", large, Call::sync, 1, ENOSPC, 507},     {"f.txt", large, Call::rename, 1, EACCES, 403},
        {"new.txt", large, Call::write, 2, EDQUOT, 507},  {"new.txt", large, Call::sync, 1, EIO, 500},
        {"f.txt", small, Call::sync, 1, ENOSPC, 507},     {"f.txt", small, Call::rename, 1, EIO, 500},
        {"new.txt", small, Call::rename, 1, EACCES, 403}, {"new.txt", small, Call::sync, 1, EDQUOT, 507},
    };
    put("f.txt", "old");
    for (const auto& c : cases) {
        std::size_t length = 0;
        for (const auto& piece : c.body) length += piece.size();
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(length) + " bytes, call " + std::to_string(c.nth) +
                     ": " + std::strerror(c.error));
        // Made after put and before the save, so that the fault is aimed at the save's own calls,
        // and scoped to one pass of the loop so that each row sets up its own.
        kovo::testing::InjectedFault fault(c.call, c.nth, c.error);
        auto res = save(c.path, with_length(length), c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_TRUE(closes(res));
        EXPECT_EQ(contents("f.txt"), "old");
        // Only "f.txt" may remain. For the "new.txt" rows this also proves that the failed save
        // did not create its target.
        EXPECT_EQ(entries(), 1u);
    }
}

// Another writer saves while the editor's body arrives: the editor's save, made against the version it
// opened, is refused with the validators of the other writer's version, which stays.
TEST_F(SaveTest, AChangeThatLandedWhileTheBodyArrivedIsRefused)
{
    const std::string theirs = "the other writer's version";
    for (std::size_t pieces : {1u, 4u}) {  // at once, streamed
        SCOPED_TRACE(pieces);
        // Also resets the file for the second pass, which would otherwise begin with the other
        // writer's text.
        put("f.txt", "old");
        Headers headers = with_length(pieces * 64 * 1024);
        // The tag is taken here, before the body is read, and so names the "old" version.
        headers.add("if-match", tag_of("f.txt"));
        kovo::testing::PiecesBody body(std::vector<std::string>(pieces, std::string(64 * 1024, 'm')));
        // Runs just before the last piece: index 0 when there is one, index 3 when there are four.
        // In the streamed case three pieces have been taken by then, so a check of the tag made
        // only at the start of the save would miss the change.
        body.before_piece(pieces - 1, [&] {
            // Removing first makes put create a new file instead of rewriting the old one in
            // place.
            stdfs::remove(at("f.txt"));
            put("f.txt", theirs);
        });
        auto res = save("f.txt", headers, body);
        EXPECT_EQ(res.status, 412);
        EXPECT_EQ(contents("f.txt"), theirs);
        EXPECT_EQ(res.header("etag"), tag_of("f.txt"));
        EXPECT_EQ(entries(), 1u);
    }
}

}  // namespace
}  // namespace kovo::fileapi
