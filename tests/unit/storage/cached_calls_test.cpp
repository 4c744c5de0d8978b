#include "storage/cached_calls.hpp"

#include "storage/storage_fixture.hpp"

#include <fcntl.h>

namespace kovo::storage {
namespace {

std::string pattern(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    return content;
}

// Drops the file's pages from the page cache, so that reading them would wait on the disk.
void evict(const stdfs::path& path)
{
    fs::Fd fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fdatasync(fd.get()), 0);
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
}

using CachedCallsTest = StorageTest;

TEST_F(CachedCallsTest, ReadsCachedPagesAtTheOffsetAndTellsTheEndFromAStall)
{
    const std::string content = pattern(40000);  // three system calls' worth
    put("f", content);
    fs::Fd fd(::open(at("f").c_str(), O_RDONLY));
    std::string buf(64 * 1024, '\0');

    auto first = fs::read_cached(fd.get(), buf.data(), 30000, 0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->stalled);
    ASSERT_EQ(first->bytes, 30000u);
    auto rest = fs::read_cached(fd.get(), buf.data() + 30000, buf.size() - 30000, 30000);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->stalled);  // the end of the file, not a stall
    ASSERT_EQ(rest->bytes, 10000u);
    EXPECT_EQ(buf.substr(0, 40000), content);
    EXPECT_EQ(fs::read_cached(fd.get(), buf.data(), 10, 40000)->bytes, 0u);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the descriptor's offset stays where it was";
}

// Whatever the cache holds, a read never claims to be complete before the end.
TEST_F(CachedCallsTest, EvictedPagesStallTheRead)
{
    const std::string content = pattern(1 << 20);
    put("f", content);
    evict(at("f"));
    fs::Fd fd(::open(at("f").c_str(), O_RDONLY));
    std::string buf(content.size(), '\0');
    auto cached = fs::read_cached(fd.get(), buf.data(), buf.size(), 0);
    ASSERT_TRUE(cached);
    if (!cached->stalled) {
        EXPECT_EQ(cached->bytes, content.size());  // a file system that keeps its pages
    }
    EXPECT_EQ(buf.substr(0, cached->bytes), content.substr(0, cached->bytes));
}

// The storage's read takes what the cache holds (nothing, or the first page) and reads the rest on the pool.
TEST_F(CachedCallsTest, FileReadGoesOnWhereTheCacheEnds)
{
    const std::string content = pattern(4 << 20);
    for (bool first_page_cached : {false, true}) {
        SCOPED_TRACE(first_page_cached ? "first page cached" : "nothing cached");
        put("f", content);
        evict(at("f"));
        if (first_page_cached) {
            fs::Fd fd(::open(at("f").c_str(), O_RDONLY));
            ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM), 0);  // no read-ahead past the page
            char page[4096];
            ASSERT_EQ(::pread(fd.get(), page, sizeof page, 0), 4096);
        }
        auto file = run(store_->open_read("/f"));
        ASSERT_TRUE(file);
        std::string whole(content.size() + 1, '\0');
        auto n = run((*file)->read(whole.data(), whole.size()));
        ASSERT_TRUE(n);
        EXPECT_EQ(whole.substr(0, *n), content);
    }
}

TEST_F(CachedCallsTest, StatFollowsOrNotAndRefusesOnlyByWouldBlock)
{
    put("file", "12345");
    stdfs::create_symlink("file", at("link"));
    stdfs::create_symlink("missing", at("dangling"));
    struct Case {
        const char* name;
        bool follow;
        std::optional<Kind> kind;  // none: ENOENT expected
    };
    const Case cases[] = {
        {"file", true, Kind::file},        {"link", true, Kind::file},        {"link", false, Kind::symlink},
        {"dangling", false, Kind::symlink}, {"dangling", true, std::nullopt}, {"none", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
        auto got = fs::stat_cached(at(c.name).c_str(), c.follow);
        if (!got && fs::would_block(got.error())) continue;  // not in the name cache: the pool's job
        ASSERT_EQ(bool(got), c.kind.has_value());
        if (got) {
            EXPECT_EQ(got->kind, *c.kind);
        } else {
            EXPECT_EQ(got.error(), errno_code(ENOENT));
        }
        if (got && c.kind == Kind::file) {
            EXPECT_EQ(got->size, 5u);
        }
    }
}

// Only trees on local file systems may be answered from the caches: /proc and the whole root (with /proc
// and /sys mounted below it) are not such trees.
TEST_F(CachedCallsTest, LocalTreesOnly)
{
    EXPECT_TRUE(fs::is_local_tree(root_.string()));
    EXPECT_TRUE(store_->answers_from_caches());
    for (const char* dir : {"/proc/self", "/", "/nonexistent-kovo-dir", ""}) {
        SCOPED_TRACE(dir);
        EXPECT_FALSE(fs::is_local_tree(dir));
    }
}

}  // namespace
}  // namespace kovo::storage
