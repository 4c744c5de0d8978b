/*
 * Checks file storage against a real directory: entity tags, path joining, metadata, reads,
 * writes, copies, renames, removal and listings. The first two tests work on plain values or a
 * store of their own; the others use the fixture's store, prepare files directly through the file
 * system, act through the store, and then look at the disk again. Store operations are awaitables,
 * so run() drives each to its end before the next statement starts. Failures are compared as exact
 * errno codes, since callers tell cases apart by them.
 */
#include "storage/storage.hpp"

#include "storage/errors.hpp"
#include "storage/storage_fixture.hpp"

#include <cerrno>
#include <map>

namespace kovo::storage {
namespace {


// The tag is lowercase hex joined by dashes: inode, size, then modification time in whole
// microseconds. Inode 6699 is 1a2b, size 1024 is 400, and 1700000000 s with 123456789 ns is
// 1700000000123456 µs, or 60a2418202240; the last 789 ns are dropped.
TEST(EntityTag, FollowsTheKindAndTheModificationTime)
{
    Metadata file;
    file.kind = Kind::file;
    file.inode = 6699;
    file.size = 1024;
    file.mtime = Time{1700000000, 123456789};
    EXPECT_EQ(entity_tag(file), "1a2b-400-60a2418202240");

    // A directory's tag leaves out the size, though the copied metadata still holds 1024.
    Metadata dir = file;
    dir.kind = Kind::directory;
    EXPECT_EQ(entity_tag(dir), "1a2b-60a2418202240");

    // Time zero is a valid time and still gives a tag. The 999 ns are less than one microsecond,
    // so the last part is 0.
    Metadata epoch = file;
    epoch.mtime = Time{0, 999};
    EXPECT_EQ(entity_tag(epoch), "1a2b-400-0");

    // Without a modification time there is nothing to tell versions apart by, so no tag is made.
    Metadata unknown = file;
    unknown.mtime.reset();
    EXPECT_EQ(entity_tag(unknown), std::nullopt);

    // Half a second before the epoch counts as -500000 µs; a negative time gives no tag rather
    // than a wrapped hex number.
    Metadata before_epoch = file;
    before_epoch.mtime = Time{-1, 500000000};
    EXPECT_EQ(entity_tag(before_epoch), std::nullopt);
}

TEST(FilePath, JoinsTheContentDirectoryAsGiven)
{
    struct Case {
        std::string root, resource, path;
    };
    // The resource loses its trailing slash, so "/dir/" becomes "/srv/c/dir" and "/" adds nothing.
    // The root is never tidied: "/srv/c/" keeps its slash and gives "/srv/c//x", and a relative
    // root stays relative.
    const Case cases[] = {
        {"/srv/c", "/", "/srv/c"},         {"/srv/c", "/a/b.txt", "/srv/c/a/b.txt"},
        {"/srv/c", "/dir/", "/srv/c/dir"}, {"rel", "/x", "rel/x"},
        {"/srv/c/", "/x", "/srv/c//x"},    {"/srv/c/", "/", "/srv/c/"},
        {"", "/etc/passwd", ""},           {"", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " " + c.resource);
        EXPECT_EQ(Storage(c.root).file_path(c.resource), c.path);
    }
    EXPECT_EQ(run(Storage("").metadata("/etc/passwd")).error(), std::error_code(ENOENT, std::system_category()));
}

TEST_F(StorageTest, MetadataOfARealFileMatchesStat)
{
    put("a.txt", "hello", 0744);
    auto meta = run(store_->metadata("/a.txt"));
    ASSERT_TRUE(meta);
    struct stat st {};
    ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
    EXPECT_EQ(meta->kind, Kind::file);
    EXPECT_EQ(meta->size, 5u);
    EXPECT_TRUE(meta->owner_exec);
    char expected[64];
    // Builds the tag independently from stat: the inode in hex, the five bytes of "hello", and
    // seconds and nanoseconds reduced to microseconds. The integer division must drop the rest
    // just as entity_tag does.
    std::snprintf(expected, sizeof expected, "%llx-5-%llx", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec * 1000000LL + st.st_mtim.tv_nsec / 1000));
    EXPECT_EQ(entity_tag(*meta), std::string(expected));
}

TEST_F(StorageTest, MetadataFollowsLinksAndLinkMetadataDoesNot)
{
    put("target.txt", "x");
    stdfs::create_directory(at("dir"));
    stdfs::create_symlink("target.txt", at("link"));
    stdfs::create_symlink("missing", at("dangling"));

    EXPECT_EQ(run(store_->metadata("/link"))->kind, Kind::file);
    EXPECT_EQ(run(store_->link_metadata("/link"))->kind, Kind::symlink);
    EXPECT_EQ(run(store_->metadata("/dir/"))->kind, Kind::directory);
    EXPECT_EQ(run(store_->metadata("/"))->kind, Kind::directory);
    // Following the link fails because its target does not exist, while the next line can still
    // describe the link itself.
    EXPECT_EQ(run(store_->metadata("/dangling")).error(), errno_code(ENOENT));
    EXPECT_EQ(run(store_->link_metadata("/dangling"))->kind, Kind::symlink);
    EXPECT_EQ(run(store_->metadata("/target.txt/x")).error(), errno_code(ENOTDIR));
    // The length 13 is needed: "/target.txt" has 11 characters, followed by a NUL and "x". Without
    // it the string would end at the NUL and name a file that exists, so the EINVAL case would not
    // be tested.
    EXPECT_EQ(run(store_->metadata(std::string("/target.txt\0x", 13))).error(), errno_code(EINVAL));
}

TEST_F(StorageTest, ReadsInSmallPiecesAndSeeks)
{
    std::string content(40000, '\0');
    // The period of 26 does not divide the 16384-byte buffer, so a piece that is repeated or
    // swapped shows up as a mismatch.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    put("big.txt", content);

    auto file = run(store_->open_read("/big.txt"));
    ASSERT_TRUE(file);
    std::string got;
    std::vector<char> buf(16 * 1024);
    // 40000 bytes need at least three reads (16384, 16384, 7232) and one more that returns 0 for
    // the end. The cap of ten turns a reader that never ends into a failed comparison instead of a
    // hang.
    for (int reads = 0; reads < 10; ++reads) {
        auto n = run((*file)->read(buf.data(), buf.size()));
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, content);

    // The file stands at its end here, so this seek goes backwards and leaves ten bytes to read.
    ASSERT_TRUE(run((*file)->seek(39990)));
    auto n = run((*file)->read(buf.data(), buf.size()));
    EXPECT_EQ(std::string(buf.data(), *n), content.substr(39990));
    EXPECT_EQ(run((*file)->metadata())->size, 40000u);

    EXPECT_EQ(run(store_->open_read("/none")).error(), errno_code(ENOENT));
}

// A pipe without a writer must neither hold a pool thread on open nor be copied.
TEST_F(StorageTest, PipesNeverBlock)
{
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    // This has to come before open_read: once `file` holds the reading end, a writer could open
    // the pipe and ENXIO would not occur.
    EXPECT_EQ(open_write("/pipe", {.whole = false}).error(), errno_code(ENXIO));  // no reader yet
    auto file = run(store_->open_read("/pipe"));
    ASSERT_TRUE(file);
    EXPECT_EQ(run((*file)->metadata())->kind, Kind::other);
    EXPECT_EQ(run(store_->copy_file("/pipe", "/copy")).error(), errno_code(EINVAL));
    EXPECT_FALSE(stdfs::exists(at("copy")));
}

TEST_F(StorageTest, PartialWriteChangesOnlyItsRange)
{
    put("a.txt", "0123456789");
    // Two bytes at offset 3 replace "34"; the length stays ten, so nothing is truncated.
    ASSERT_TRUE(write_file("/a.txt", "ab", {.whole = false, .offset = 3}));
    EXPECT_EQ(contents("a.txt"), "012ab56789");

    // Starting at the last byte, "XYZ" replaces "9" and extends the file from 10 to 12 bytes.
    ASSERT_TRUE(write_file("/a.txt", "XYZ", {.whole = false, .offset = 9}));
    EXPECT_EQ(contents("a.txt"), "012ab5678XYZ");

    EXPECT_EQ(write_file("/a.txt", "no", {.exclusive = true, .whole = false}).error(), errno_code(EEXIST));
}

TEST_F(StorageTest, FullDeviceIsInsufficientStorage)
{
    // On Linux every write to /dev/full fails with ENOSPC, which gives a full disk without filling
    // one. The link brings the device under the store's root.
    stdfs::create_symlink("/dev/full", at("full"));
    auto failed = write_file("/full", "data", {.whole = false});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), errno_code(ENOSPC));
    EXPECT_EQ(error_class(failed.error()), ErrorClass::insufficient_storage);
}

TEST_F(StorageTest, CopyTakesContentAndModeAndReplacesTheDestination)
{
    // Mode bits are compared exactly below, and a umask could remove some: 077 would turn 0751
    // into 0700.
    Umask no_mask(0);
    put("src.sh", "#!/bin/sh\necho hi\n", 0751);
    put("dst.sh", "old and longer than the source, to show truncation", 0600);
    stdfs::create_symlink("src.sh", at("link"));

    ASSERT_TRUE(run(store_->copy_file("/src.sh", "/dst.sh")));
    EXPECT_EQ(contents("dst.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(mode_of("dst.sh"), 0751u);

    // A link given as the source is followed, so the copy is a regular file with the target's
    // content.
    ASSERT_TRUE(run(store_->copy_file("/link", "/copy.sh")));
    EXPECT_FALSE(stdfs::is_symlink(at("copy.sh")));
    EXPECT_EQ(contents("copy.sh"), contents("src.sh"));
    EXPECT_EQ(names(), (std::set<std::string>{"copy.sh", "dst.sh", "link", "src.sh"}));
}

// The four failures have different causes: a missing source, a directory as source, a missing
// destination parent, and a directory as destination. The final listing shows that none of them
// left a partial file behind.
TEST_F(StorageTest, FailedCopyLeavesNothing)
{
    stdfs::create_directory(at("dir"));
    put("src.txt", "x");
    EXPECT_EQ(run(store_->copy_file("/missing", "/out")).error(), errno_code(ENOENT));
    EXPECT_EQ(run(store_->copy_file("/dir", "/out")).error(), errno_code(EISDIR));
    EXPECT_EQ(run(store_->copy_file("/src.txt", "/nodir/out")).error(), errno_code(ENOENT));
    EXPECT_EQ(run(store_->copy_file("/src.txt", "/dir")).error(), errno_code(EISDIR));
    EXPECT_EQ(names(), (std::set<std::string>{"dir", "src.txt"}));
    EXPECT_TRUE(stdfs::is_empty(at("dir")));
}

TEST_F(StorageTest, RenameReplacesOnlyWhenAsked)
{
    put("a", "A");
    put("b", "B");
    // The refused rename must leave both files untouched, so both contents are checked before the
    // replacing rename changes them.
    EXPECT_EQ(run(store_->rename("/a", "/b", false)).error(), errno_code(EEXIST));
    EXPECT_EQ(contents("a"), "A");
    EXPECT_EQ(contents("b"), "B");

    ASSERT_TRUE(run(store_->rename("/a", "/b", true)));
    EXPECT_EQ(contents("b"), "A");
    ASSERT_TRUE(run(store_->rename("/b", "/c", false)));
    EXPECT_EQ(names(), std::set<std::string>{"c"});
}

TEST_F(StorageTest, DirectoriesAndRemoval)
{
    Umask no_mask(0);
    ASSERT_TRUE(run(store_->make_directory("/d/")));
    // With the umask at zero, 0700 can only be the mode that make_directory itself asks for.
    EXPECT_EQ(mode_of("d"), 0700u);
    EXPECT_EQ(run(store_->make_directory("/d")).error(), errno_code(EEXIST));
    EXPECT_EQ(run(store_->make_directory("/x/y")).error(), errno_code(ENOENT));

    put("d/f", "x");
    stdfs::create_symlink("d", at("link"));
    EXPECT_EQ(run(store_->remove_directory("/d")).error(), errno_code(ENOTEMPTY));
    // The link points to a directory, yet remove_file takes it, because the link itself is removed
    // and not followed. Finding d/f afterwards proves that.
    ASSERT_TRUE(run(store_->remove_file("/link")));
    EXPECT_TRUE(stdfs::exists(at("d/f")));
    ASSERT_TRUE(run(store_->remove_file("/d/f")));
    ASSERT_TRUE(run(store_->remove_directory("/d")));
    EXPECT_TRUE(names().empty());
}

// Reads the whole directory in batches of `batch`, checking no batch is larger.
std::vector<DirEntry> read_all(const Storage& store, const std::string& path, std::size_t batch)
{
    // The lambda is called at once, and its closure lives until the full expression ends, after
    // run() has returned. The captured references therefore stay valid across every suspension.
    return run([&]() -> asio::awaitable<std::vector<DirEntry>> {
        std::vector<DirEntry> all;
        auto dir = co_await store.open_directory(path);
        // EXPECT is used because ASSERT would expand to a plain return, which a coroutine may not
        // contain; the explicit check below ends the walk instead.
        EXPECT_TRUE(dir);
        if (!dir) co_return all;
        for (int trips = 0; trips < 100000; ++trips) {
            auto entries = co_await (*dir)->next(batch);
            EXPECT_TRUE(entries);
            // An empty batch marks the end of the directory. The limit on trips stops a listing
            // that never reports one.
            if (!entries || entries->empty()) break;
            EXPECT_LE(entries->size(), batch);
            all.insert(all.end(), entries->begin(), entries->end());
        }
        co_return all;
    }());
}

TEST_F(StorageTest, ListingHasEveryEntryWithLinkMetadataButNoTemporaryFiles)
{
    put(".hidden", "dot files are ordinary");
    put("plain.txt", "abc");
    stdfs::create_directory(at("sub"));
    stdfs::create_symlink("plain.txt", at("link"));
    put(".kovo-tmp-0123456789abcdef", "left by a crash");

    // Batches of two force the four visible entries over more than one trip.
    auto entries = read_all(*store_, "/", 2);
    std::map<std::string, Kind> kinds;
    for (const auto& entry : entries) kinds[entry.name] = entry.meta.kind;
    // The map merges equal names, so equal sizes mean that no entry was listed twice.
    EXPECT_EQ(entries.size(), kinds.size());
    EXPECT_EQ(kinds, (std::map<std::string, Kind>{
                         {".hidden", Kind::file}, {"link", Kind::symlink}, {"plain.txt", Kind::file},
                         {"sub", Kind::directory}}));

    EXPECT_EQ(run(store_->open_directory("/plain.txt")).error(), errno_code(ENOTDIR));
    EXPECT_EQ(run(store_->open_directory("/none")).error(), errno_code(ENOENT));
}

TEST_F(StorageTest, LargeDirectoryStreamsInBatches)
{
    constexpr int count = 3000;
    stdfs::create_directory(at("many"));
    for (int i = 0; i < count; ++i) std::ofstream(at("many/f" + std::to_string(i)));

    // 3000 entries at 128 a batch take at least 24 trips, so the position must carry over between
    // calls. The total catches lost entries and the set catches repeated ones.
    auto entries = read_all(*store_, "/many", 128);
    std::set<std::string> seen;
    for (const auto& entry : entries) seen.insert(entry.name);
    EXPECT_EQ(entries.size(), std::size_t{count});
    EXPECT_EQ(seen.size(), std::size_t{count});
}

}  // namespace
}  // namespace kovo::storage
