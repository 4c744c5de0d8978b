#include "storage/metadata_cache.hpp"

#include "storage/storage_fixture.hpp"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <thread>

namespace kovo::storage {
namespace {

// A storage over a local tree, so with a cache; what it answers is compared with what the disk says.
class MetadataCacheTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        ASSERT_NE(store_->cache(), nullptr) << "the test directory is not on a local file system";
    }

    // Metadata by GET's way and by the listing of its directory, each asked twice so that the
    // second answer may come from the cache.
    void warm(const std::string& path)
    {
        for (int i = 0; i < 2; ++i) {
            (void)run(store_->open_file(path));
            (void)listing(std::string(stdfs::path(path).parent_path()));
        }
    }

    std::map<std::string, Metadata> listing(const std::string& dir)
    {
        return run([&]() -> asio::awaitable<std::map<std::string, Metadata>> {
            std::map<std::string, Metadata> out;
            auto reader = co_await store_->open_directory(dir);
            if (!reader) co_return out;
            for (;;) {
                auto batch = co_await (*reader)->next(100);
                if (!batch || batch->empty()) break;
                for (auto& entry : *batch) out.emplace(entry.name, entry.meta);
            }
            co_return out;
        }());
    }

    // The tag the disk gives `name` now, or none when it is missing.
    std::optional<std::string> disk_tag(const std::string& name) const
    {
        struct stat st {};
        if (::stat(at(name).c_str(), &st) != 0) return std::nullopt;
        Metadata meta;
        meta.kind = S_ISDIR(st.st_mode) ? Kind::directory : Kind::file;
        meta.inode = st.st_ino;
        meta.size = static_cast<std::uint64_t>(st.st_size);
        meta.mtime = Time{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        return entity_tag(meta);
    }

    // GET's metadata, the listing's, and the body agree with the disk.
    void expect_as_on_disk(const std::string& name)
    {
        auto tag = disk_tag(name);
        auto opened = run(store_->open_file("/" + name));
        auto listed = listing(std::string(stdfs::path("/" + name).parent_path()));
        auto in_listing = listed.find(stdfs::path(name).filename());
        if (!tag) {
            EXPECT_FALSE(opened) << name << " is gone from the disk";
            EXPECT_EQ(in_listing, listed.end()) << name << " is gone from the disk";
            return;
        }
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(entity_tag(opened->meta), tag);
        ASSERT_NE(in_listing, listed.end());
        EXPECT_EQ(entity_tag(in_listing->second), tag);
        if (opened->file) {
            std::string body(opened->meta.size, '\0');
            auto got = run(opened->file->read(body.data(), body.size()));
            ASSERT_TRUE(got);
            EXPECT_EQ(body, contents(name));
        }
    }

    void append_through(const stdfs::path& path, const std::string& data) const
    {
        std::ofstream(path, std::ios::binary | std::ios::app) << data;
    }
};

// The directories of a path are watched one by one from the top: a path far deeper than any tree costs
// neither stack nor memory by its depth, and the directories that do exist are still watched.
TEST_F(MetadataCacheTest, APathOfManySegmentsIsWatchedWithoutRecursion)
{
    std::string tree;
    for (int i = 0; i < 40; ++i) tree += "/d";
    stdfs::create_directories(at(tree.substr(1)));
    std::string deeper = tree;
    for (int i = 0; i < 30000; ++i) deeper += "/a";
    EXPECT_FALSE(run(store_->metadata(deeper + "/x.txt")));
    std::ofstream(at(tree.substr(1) + "/x.txt")) << "x";
    expect_as_on_disk(tree.substr(1) + "/x.txt");
    EXPECT_LE(store_->cache()->bytes(), std::size_t(1) << 20);
}

TEST_F(MetadataCacheTest, ChangesByAnotherProcessAreSeenByTheNextCall)
{
    struct Case {
        std::string name;
        std::function<void()> change;
        std::vector<std::string> look_at;
    };
    const Case cases[] = {
        {"rewritten in place", [this] { put("d/a.txt", "longer than before"); }, {"d/a.txt"}},
        {"appended to", [this] { append_through(at("d/a.txt"), "more"); }, {"d/a.txt"}},
        {"truncated", [this] { stdfs::resize_file(at("d/a.txt"), 2); }, {"d/a.txt"}},
        {"replaced by a rename",
         [this] {
             put("d/new", "other bytes");
             stdfs::rename(at("d/new"), at("d/a.txt"));
         },
         {"d/a.txt"}},
        {"times changed", [this] { ::utimensat(AT_FDCWD, at("d/a.txt").c_str(), nullptr, 0); }, {"d/a.txt"}},
        {"removed", [this] { stdfs::remove(at("d/a.txt")); }, {"d/a.txt"}},
        {"renamed", [this] { stdfs::rename(at("d/a.txt"), at("d/b.txt")); }, {"d/a.txt", "d/b.txt"}},
        {"created where it was missing", [this] { put("d/b.txt", "new"); }, {"d/b.txt"}},
        {"its directory renamed", [this] { stdfs::rename(at("d"), at("e")); }, {"d/a.txt", "e/a.txt"}},
        {"a directory above renamed",
         [this] {
             stdfs::create_directories(at("p/d"));
             put("p/d/a.txt", "deep");
             warm("/p/d/a.txt");
             stdfs::rename(at("p"), at("q"));
         },
         {"p/d/a.txt", "q/d/a.txt"}},
        {"the content directory itself replaced",
         [this] {
             stdfs::remove_all(root_);
             stdfs::create_directories(at("d"));
             put("d/a.txt", "after");
             put("c.txt", "new");
         },
         {"c.txt", "d/a.txt"}},
        {"the content directory renamed away, another renamed in its place",
         [this] {
             stdfs::path other = root_.string() + ".other";
             stdfs::create_directories(other / "d");
             std::ofstream(other / "c.txt") << "other";
             std::ofstream(other / "d/a.txt") << "other a";
             stdfs::rename(root_, root_.string() + ".old");
             stdfs::rename(other, root_);
             stdfs::remove_all(root_.string() + ".old");
         },
         {"c.txt", "d/a.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(at("d"));
        stdfs::remove_all(at("e"));
        stdfs::create_directory(at("d"));
        put("d/a.txt", "before");
        for (const auto& name : c.look_at) warm("/" + name);
        warm("/d/a.txt");
        ASSERT_GT(store_->cache()->descriptors(), 0u) << "a file just read is served from its kept descriptor";
        c.change();
        for (const auto& name : c.look_at) expect_as_on_disk(name);
        expect_as_on_disk("d");
    }
}

TEST_F(MetadataCacheTest, ALinkIsFollowedEachTimeAsItsTargetMayChangeUnseen)
{
    stdfs::path outside = root_.string() + "-outside";
    std::ofstream(outside) << "short";
    stdfs::create_symlink(outside, at("link"));
    warm("/link");
    std::ofstream(outside) << "much longer now";
    auto opened = run(store_->open_file("/link"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->meta.size, 15u);
    stdfs::remove(outside);
}

// A write through a hard link in a directory the cache does not watch makes no event it could see.
TEST_F(MetadataCacheTest, ChangeThroughAHardLinkElsewhereIsSeenWithinTheExpiry)
{
    stdfs::create_directory(at("d"));
    put("d/a.txt", "before");
    stdfs::path elsewhere = root_.string() + "-elsewhere";
    stdfs::create_hard_link(at("d/a.txt"), elsewhere);
    warm("/d/a.txt");
    append_through(elsewhere, "and after");
    // Whatever was kept was kept before the change, so is older than the expiry now: a slow machine only
    // makes it older.
    std::this_thread::sleep_for(MetadataCache::expiry + std::chrono::milliseconds(100));
    auto meta = run(store_->metadata("/d/a.txt"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 15u);
    expect_as_on_disk("d/a.txt");
    stdfs::remove(elsewhere);
}

// After an overflow nothing known can be trusted: a change no event reports is seen at once too.
TEST_F(MetadataCacheTest, QueueOverflowDropsEverything)
{
    stdfs::create_directories(at("d"));
    stdfs::create_directories(at("busy"));
    put("d/a.txt", "before");
    put("busy/x", "");
    put("busy/y", "");
    stdfs::path elsewhere = root_.string() + "-elsewhere";
    stdfs::create_hard_link(at("d/a.txt"), elsewhere);
    warm("/busy/x");
    auto started = std::chrono::steady_clock::now();
    warm("/d/a.txt");
    append_through(elsewhere, "and after");
    int queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    // Alternating names, as the kernel merges an event with an identical one just before it.
    for (int i = 0; i < queue + 100; ++i) ::utimensat(AT_FDCWD, at(i % 2 ? "busy/x" : "busy/y").c_str(), nullptr, 0);
    auto meta = run(store_->metadata("/d/a.txt"));
    if (std::chrono::steady_clock::now() - started >= MetadataCache::expiry) GTEST_SKIP() << "too slow to tell";
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 15u);
    stdfs::remove(elsewhere);
}

TEST_F(MetadataCacheTest, MemoryStaysBoundedWith200DirectoriesOf10000Entries)
{
    MetadataCache cache(root_.string());
    Listing entries(10'000);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = "entry-" + std::to_string(i) + ".txt";
    std::size_t kept = 0;
    for (int d = 0; d < 200; ++d) {
        std::string dir = "dir-" + std::to_string(d);
        stdfs::create_directory(at(dir));
        auto ticket = cache.ticket(dir, true);
        ASSERT_TRUE(ticket);
        cache.remember_listing(*ticket, entries);
        ASSERT_LE(cache.bytes(), MetadataCache::default_limit);
        auto listing = cache.listing(dir);
        ASSERT_TRUE(listing) << "the latest listing is kept";
        EXPECT_EQ(listing->state.entries->size(), entries.size());
        kept = cache.directories();
    }
    EXPECT_LT(kept, 200u);
    EXPECT_FALSE(cache.listing("dir-0")) << "the oldest went first";
}

// A transfer that holds the file keeps reading what it opened, whatever the cache drops meanwhile.
TEST_F(MetadataCacheTest, AKeptDescriptorOutlivesItsEntryWhileATransferHoldsIt)
{
    put("a.txt", "the old contents");
    warm("/a.txt");
    auto held = run(store_->open_file("/a.txt"));
    ASSERT_TRUE(held && held->file);
    put("new", "replaced");
    stdfs::rename(at("new"), at("a.txt"));
    expect_as_on_disk("a.txt");  // drops the kept descriptor
    std::string body(held->meta.size, '\0');
    auto got = run(held->file->read(body.data(), body.size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(body.substr(0, *got), "the old contents");
}

// Two readers of one kept descriptor each read at their own offset.
TEST_F(MetadataCacheTest, ReadersSharingADescriptorKeepTheirOwnOffsets)
{
    put("a.txt", "0123456789");
    warm("/a.txt");
    auto first = run(store_->open_file("/a.txt"));
    auto second = run(store_->open_file("/a.txt"));
    ASSERT_TRUE(first && first->file && second && second->file);
    ASSERT_EQ(first->file->descriptor(), second->file->descriptor()) << "both from the kept descriptor";
    char buf[4];
    ASSERT_TRUE(run(first->file->seek(6)));
    ASSERT_EQ(*run(first->file->read(buf, 4)), 4u);
    EXPECT_EQ(std::string_view(buf, 4), "6789");
    ASSERT_EQ(*run(second->file->read(buf, 4)), 4u);
    EXPECT_EQ(std::string_view(buf, 4), "0123");
}

TEST_F(MetadataCacheTest, KeptDescriptorsStayFewAndClosedWithTheirEntries)
{
    for (int i = 0; i < 300; ++i) put("f" + std::to_string(i), "x");
    for (int i = 0; i < 300; ++i) (void)run(store_->open_file("/f" + std::to_string(i)));
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_GT(store_->cache()->descriptors(), 0u);
    EXPECT_LE(store_->cache()->descriptors(), MetadataCache::max_descriptors);
    EXPECT_LE(store_->cache()->descriptors(), limit.rlim_cur / 16);
    for (int i = 0; i < 300; ++i) stdfs::remove(at("f" + std::to_string(i)));
    (void)run(store_->metadata("/f0"));  // sees the removals
    EXPECT_EQ(store_->cache()->descriptors(), 0u);
}

std::chrono::microseconds process_cpu()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto total = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return total(usage.ru_utime) + total(usage.ru_stime);
}

// An idle server holds no file open for longer than the expiry, and its sweeper sleeps between sweeps.
TEST_F(MetadataCacheTest, KeptDescriptorsCloseOnceExpiredWithoutAnotherCall)
{
    put("a.txt", "x");
    warm("/a.txt");
    ASSERT_EQ(store_->cache()->descriptors(), 1u);
    auto waited = std::chrono::steady_clock::now();
    auto cpu = process_cpu();
    while (store_->cache()->descriptors() > 0 && std::chrono::steady_clock::now() - waited < 3 * MetadataCache::expiry)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto wall = std::chrono::steady_clock::now() - waited;
    EXPECT_EQ(store_->cache()->descriptors(), 0u);
    EXPECT_LT(process_cpu() - cpu, wall / 4) << "the sweeper spins while a descriptor is kept";
}

// A listing read from the disk stats its names on several pool threads; none is lost or repeated.
TEST_F(MetadataCacheTest, AListingReadFromTheDiskHasEveryNameOnce)
{
    stdfs::create_directory(at("big"));
    for (int i = 0; i < 1500; ++i) put("big/" + std::to_string(i), std::string(i % 7, 'x'));
    auto listed = listing("/big");
    ASSERT_EQ(listed.size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
        auto found = listed.find(std::to_string(i));
        ASSERT_NE(found, listed.end()) << i;
        EXPECT_EQ(found->second.size, static_cast<std::uint64_t>(i % 7));
    }
}

// WebDAV and the file API each have a storage over the content directory.
TEST_F(MetadataCacheTest, AChangeThroughOneStorageIsSeenThroughAnother)
{
    Storage other(root_.string());
    stdfs::create_directory(at("d"));
    put("d/a.txt", "before");
    warm("/d/a.txt");
    ASSERT_TRUE(run([&]() -> asio::awaitable<FsResult<WrittenFile>> {
        co_return co_await other.write_whole("/d/a.txt", "written elsewhere");
    }()));
    expect_as_on_disk("d/a.txt");
}

// Every change this server makes is forgotten before the call that made it returns.
TEST_F(MetadataCacheTest, OwnChangesAreForgottenAtOnce)
{
    stdfs::create_directory(at("d"));
    warm("/d/a.txt");
    ASSERT_TRUE(write_file("/d/a.txt", "written"));
    expect_as_on_disk("d/a.txt");
    ASSERT_TRUE(run(store_->rename("/d/a.txt", "/d/b.txt", false)));
    expect_as_on_disk("d/a.txt");
    expect_as_on_disk("d/b.txt");
    ASSERT_TRUE(run(store_->remove_file("/d/b.txt")));
    expect_as_on_disk("d/b.txt");
    ASSERT_TRUE(run(store_->make_directory("/d/sub")));
    expect_as_on_disk("d/sub");
}

// I/O threads share the cache and drain its queue in turns: whichever thread reads a change's event, the
// thread asking next after the change must see it. Each thread rewrites its own file behind the cache's
// back (as another process would) and reads it back at once, while the others do the same in the same
// directory, so events are read by threads other than the one waiting for them.
TEST_F(MetadataCacheTest, AChangeIsSeenByTheNextCallWhileOtherThreadsDrainTheQueue)
{
    constexpr int threads = 8;
    constexpr int rounds = 400;
    stdfs::create_directory(at("d"));
    std::vector<std::string> wrong(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            const std::string name = "d/t" + std::to_string(t);
            for (int round = 1; round <= rounds && wrong[t].empty(); ++round) {
                const std::string body(static_cast<std::size_t>(round % 97 + 1), static_cast<char>('a' + round % 26));
                int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) || ::close(fd) != 0) {
                    wrong[t] = "could not write " + name;
                    return;
                }
                // Twice: the first answer may be the kernel's, the second comes from the cache.
                for (int ask = 0; ask < 2 && wrong[t].empty(); ++ask) {
                    auto opened = store_->try_open_file("/" + name);
                    if (!opened) continue;  // a trip to the pool would be needed: nothing to tell
                    if (!*opened || (*opened)->meta.size != body.size() || !(*opened)->file) {
                        wrong[t] = name + " round " + std::to_string(round) + ": not the size just written";
                        break;
                    }
                    std::string read(body.size() + 1, '\0');
                    auto got = ::pread((*opened)->file->descriptor(), read.data(), read.size(), 0);
                    if (got < 0 || read.substr(0, static_cast<std::size_t>(got)) != body)
                        wrong[t] = name + " round " + std::to_string(round) + ": not the bytes just written";
                }
            }
        });
    for (auto& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

}  // namespace
}  // namespace kovo::storage
