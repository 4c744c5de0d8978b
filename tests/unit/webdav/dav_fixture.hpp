/*
 * Each test gets its own content directory, a storage over it and an endpoint over that storage.
 * SetUp builds them in that order, because each step takes the result of the one before. A test
 * lays out files directly on disk, sends requests through the handler without a network
 * connection, and then compares the answer with the disk or with texts derived from it. The free
 * functions check an answer's connection header and the bare form that error answers share.
 */
#pragma once
// A WebDAV endpoint on a fresh temporary content directory, for in-process handler tests, with the
// expected texts of metadata computed independently from statx.

#include "webdav/endpoint.hpp"
#include "common/http_date.hpp"

#include "../support/in_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovo::webdav::testing {

using kovo::testing::Collected;

inline std::string hex(std::uint64_t value)
{
    // Sixteen digits hold the largest 64-bit value in base 16. to_chars writes no terminating
    // null, so the string is built from the start and the returned end: 255 gives "ff".
    char digits[16];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value, 16).ptr);
}

// A request body: one text (none when empty), or the pieces it arrives in.
struct BodyPieces {
    // An empty brace list picks this constructor, so the default argument of call means a request
    // without any piece.
    BodyPieces() = default;
    BodyPieces(std::string whole)
    {
        if (!whole.empty()) pieces.push_back(std::move(whole));
    }
    // A literal would need two user-defined conversions to get here through std::string, and C++
    // applies only one implicitly.
    BodyPieces(const char* whole) : BodyPieces(std::string(whole)) {}
    BodyPieces(std::vector<std::string> list) : pieces(std::move(list)) {}
    BodyPieces(std::initializer_list<std::string> list) : pieces(list) {}
    std::vector<std::string> pieces;
};

class DavFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char name[] = "/tmp/kovo-dav-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir_ = name;
        store_ = std::make_shared<const storage::Storage>(dir_.string());
        endpoint_ = std::make_shared<Endpoint>(store_);
        // The lambda holds its own shared pointer, so a copy of the handler keeps the endpoint
        // alive.
        handler_ = [endpoint = endpoint_](Request& req) { return kovo::testing::answered(endpoint->handle(req)); };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Pass a relative name: an absolute one would replace dir_ in the join.
    std::filesystem::path at(const std::string& rel) const { return dir_ / rel; }
    // With `mtime`, the file's access and modification times are set to it (seconds since the epoch).
    void write_file(const std::string& rel, const std::string& content,
                    std::optional<std::int64_t> mtime = std::nullopt) const
    {
        // The temporary stream is closed at the end of this statement. The times must be set after
        // that, as a later write would change them again.
        std::ofstream(at(rel), std::ios::binary) << content;
        if (!mtime) return;
        timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
    }
    std::string read_file(const std::string& rel) const
    {
        std::ifstream in(at(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void make_dir(const std::string& rel) const { std::filesystem::create_directory(at(rel)); }

    Collected call(std::string method, std::string target, Headers headers = {}, BodyPieces body = {}) const
    {
        return kovo::testing::call(handler_, std::move(method), std::move(target), std::move(headers),
                                   std::move(body.pieces));
    }
    Collected call(std::string method, std::string target, Headers headers, BodyReader& body) const
    {
        return kovo::testing::call(handler_, std::move(method), std::move(target), std::move(headers), body);
    }

    struct statx stat_of(const std::string& rel) const
    {
        struct statx sx {};
        // Flags of 0 follow a final link, so the data is that of its target.
        EXPECT_EQ(::statx(AT_FDCWD, at(rel).c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
        return sx;
    }

    // The entity tag: hex inode, size for files, mtime in microseconds.
    std::string etag_of(const std::string& rel) const
    {
        auto sx = stat_of(rel);
        // The fraction is cut, not rounded. With inode 255, size 16 and a time of 1 s and 5000 ns
        // this gives 1000005, and the tag "ff-10-f4245"; a directory would have "ff-f4245".
        std::uint64_t micros = std::uint64_t(sx.stx_mtime.tv_sec) * 1000000 + sx.stx_mtime.tv_nsec / 1000;
        std::string tag = hex(sx.stx_ino) + "-";
        if (S_ISREG(sx.stx_mode)) tag += hex(sx.stx_size) + "-";
        return tag + hex(micros);
    }

    std::string modified_of(const std::string& rel) const { return kovo::http_date(stat_of(rel).stx_mtime.tv_sec); }

    // Birth time where the file system has one, else the earlier of change and modification time.
    std::string created_of(const std::string& rel) const
    {
        auto sx = stat_of(rel);
        statx_timestamp t = sx.stx_ctime;
        // The mask tells whether the birth time was really filled in. Without it, seconds are
        // compared first and nanoseconds only on a tie.
        if (sx.stx_mask & STATX_BTIME) t = sx.stx_btime;
        else if (sx.stx_mtime.tv_sec < t.tv_sec || (sx.stx_mtime.tv_sec == t.tv_sec && sx.stx_mtime.tv_nsec < t.tv_nsec))
            t = sx.stx_mtime;
        return kovo::rfc3339(t.tv_sec, t.tv_nsec);
    }

    std::filesystem::path dir_;
    std::shared_ptr<const storage::Storage> store_;  // the endpoint's
    files::ListingTexts texts_;            // for requests the tests make themselves
    std::shared_ptr<Endpoint> endpoint_;
    Handler handler_;
};

inline bool closes(const Collected& got)
{
    auto connection = got.header("connection");
    return connection && *connection == "close";
}

inline void expect_error_answer(const Collected& got, int status, bool closing)
{
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.body, "");
    auto length = got.header("Content-Length");
    EXPECT_TRUE(length && *length == "0");
    // Without closing, the header must be missing altogether, not merely hold another value.
    EXPECT_EQ(got.header("connection").has_value(), closing);
    EXPECT_TRUE(!closing || closes(got)) << "connection: close";
}

}  // namespace kovo::webdav::testing
