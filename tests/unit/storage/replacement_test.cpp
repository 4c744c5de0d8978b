// Whole-file writes: the new version replaces the old one only at commit, atomically, and a failure
// leaves the old one as it was.
#include "storage/replacement.hpp"

#include "storage/errors.hpp"
#include "storage/storage_fixture.hpp"
#include "support/injected_fault.hpp"

#include <cerrno>
#include <sys/wait.h>

namespace kovo::storage {
namespace {

// The two ways to write a whole file: streamed (open, write in pieces, commit) and at once, contents
// in memory (one trip to the pool). They must behave alike.
enum class Way { streamed, at_once };
constexpr Way both_ways[] = {Way::streamed, Way::at_once};
// The text also serves as file content and as part of a file name, so the two ways must keep
// different strings.
const char* name_of(Way way) { return way == Way::streamed ? "streamed" : "at once"; }

// Gives tests one call for either way, so the same expectations can be run over both_ways.
class WholeWriteTest : public StorageTest {
protected:
    // Brings both ways down to the same result type, an error or Done, so a test can compare
    // errors without knowing which way ran.
    FsResult<Done> write(Way way, const std::string& path, const std::string& content, WriteOptions options = {}) const
    {
        if (way == Way::streamed) return write_file(path, content, options);
        // The metadata and created flag in this result are dropped here; a test that needs them
        // calls write_whole itself.
        auto written = run(store_->write_whole(path, content, options));
        if (!written) return written.error();
        return Done{};
    }
};

TEST_F(StorageTest, WholeWriteReplacesOnlyAtCommit)
{
    put("a.txt", "old");
    auto file = open_write("/a.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(run((*file)->write("new ")));
    ASSERT_TRUE(run((*file)->write("content")));
    // Both pieces were accepted, yet a reader of the name still gets the old bytes and the listing
    // shows no second entry.
    EXPECT_EQ(contents("a.txt"), "old");
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});

    ASSERT_TRUE(run((*file)->commit()));
    EXPECT_EQ(contents("a.txt"), "new content");
    // Destroying the handle after a commit must neither undo the replacement nor leave anything
    // behind.
    file->reset();
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});
}

TEST_F(StorageTest, AbandonedWriteLeavesTheOldFileAlone)
{
    put("a.txt", "old");
    {
        // The handle goes out of scope without a commit, which has to discard what was written.
        // The second block does the same for a name that was free, where no file may appear.
        auto file = open_write("/a.txt");
        ASSERT_TRUE(file);
        ASSERT_TRUE(run((*file)->write("half of the new")));
    }
    {
        auto file = open_write("/new.txt");
        ASSERT_TRUE(file);
        ASSERT_TRUE(run((*file)->write("never committed")));
    }
    EXPECT_EQ(contents("a.txt"), "old");
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});
}

// A call that fails anywhere in a whole-file write or a copy leaves the old file as it was, and nothing else.
TEST_F(StorageTest, FailureAtAnyStepLeavesTheOldFile)
{
    using kovo::testing::Call;
    struct Case {
        const char* step;
        Call call;
        // Counts calls of this kind from 1, starting when the fault is set up. With four pieces
        // written, 3 means two got through and one is never sent.
        int nth;
        int error;
        bool exclusive;
    };
    // The exclusive rows aim at a free name. Their last step is a link, which is also counted
    // under Call::rename.
    const Case cases[] = {
        {"third write", Call::write, 3, EIO, false},
        {"flush at commit", Call::sync, 1, ENOSPC, false},
        {"putting it in place", Call::rename, 1, EIO, false},
        {"third write of a new file", Call::write, 3, EDQUOT, true},
        {"flush of a new file", Call::sync, 1, ENOSPC, true},
        {"linking a new file", Call::rename, 1, EEXIST, true},
    };
    // Written once for the whole table: as no case may change it, a case that did would also show
    // up in the ones after it.
    put("a.txt", "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string target = c.exclusive ? "/new.txt" : "/a.txt";
        kovo::testing::InjectedFault fault(c.call, c.nth, c.error);
        // The closure is a temporary that lives until the end of this statement, and run finishes
        // within it, so the reference captures stay valid. The handle is local to the coroutine
        // and is gone before the checks below look at the directory.
        auto failed = run([&]() -> asio::awaitable<FsResult<Done>> {
            auto file = co_await store_->open_write(target, {.exclusive = c.exclusive});
            if (!file) co_return file.error();
            for (const char* piece : {"n", "e", "w", "!"})
                if (auto wrote = co_await (*file)->write(piece); !wrote) co_return wrote;
            co_return co_await (*file)->commit();
        }());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), errno_code(c.error));
        EXPECT_EQ(contents("a.txt"), "old");
        EXPECT_EQ(names(), std::set<std::string>{"a.txt"});
    }
    // The same table for contents in memory. A fault on the third write would never fire here, the
    // write would succeed, and ASSERT_FALSE would fail, so those rows are left out.
    for (const auto& c : cases) {
        if (c.call == Call::write) continue;  // contents in memory go in one write
        SCOPED_TRACE(std::string(c.step) + ", at once");
        kovo::testing::InjectedFault fault(c.call, c.nth, c.error);
        const std::string target = c.exclusive ? "/new.txt" : "/a.txt";
        auto failed = run(store_->write_whole(target, "new!", {.exclusive = c.exclusive}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), errno_code(c.error));
        EXPECT_EQ(contents("a.txt"), "old");
        EXPECT_EQ(names(), std::set<std::string>{"a.txt"});
    }

    // Added only now because the loops above expect a.txt to be the sole name.
    put("src.txt", "source");
    for (auto [call, error] : {std::pair{Call::copy, EIO}, {Call::sync, ENOSPC}, {Call::rename, EIO}}) {
        kovo::testing::InjectedFault fault(call, 1, error);
        EXPECT_EQ(run(store_->copy_file("/src.txt", "/a.txt")).error(), errno_code(error));
        EXPECT_EQ(contents("a.txt"), "old");
        EXPECT_EQ(names(), (std::set<std::string>{"a.txt", "src.txt"}));
    }
}

TEST_F(WholeWriteTest, ExclusiveWriteCreatesButNeverReplaces)
{
    put("taken.txt", "mine");
    // A name already taken is refused on opening, before any of the body is sent.
    EXPECT_EQ(open_write("/taken.txt", {.exclusive = true}).error(), errno_code(EEXIST));
    for (Way way : both_ways) {
        SCOPED_TRACE(name_of(way));
        EXPECT_EQ(write(way, "/taken.txt", "theirs", {.exclusive = true}).error(), errno_code(EEXIST));
        // Gives "fresh streamed" and then "fresh at once", so the second round also finds a free
        // name.
        const std::string fresh = std::string("fresh ") + name_of(way);
        ASSERT_TRUE(write(way, "/" + fresh, "new", {.exclusive = true}));
        EXPECT_EQ(contents(fresh), "new");
    }

    // Someone else creates the name while the body is still arriving.
    auto file = open_write("/race.txt", {.exclusive = true});
    ASSERT_TRUE(file);
    ASSERT_TRUE(run((*file)->write("late")));
    put("race.txt", "first");
    // The name was free on opening, so only the commit can notice the newcomer. Its last step must
    // therefore fail on an existing name; a plain rename would overwrite "first".
    EXPECT_EQ(run((*file)->commit()).error(), errno_code(EEXIST));
    EXPECT_EQ(contents("race.txt"), "first");
    EXPECT_EQ(contents("taken.txt"), "mine");
}

TEST_F(WholeWriteTest, WriteWithoutCreateNeedsAnExistingFile)
{
    // The missing file is reported on opening, both for a whole write and for one in place.
    EXPECT_EQ(open_write("/missing.txt", {.create = false}).error(), errno_code(ENOENT));
    EXPECT_EQ(open_write("/missing.txt", {.create = false, .whole = false}).error(), errno_code(ENOENT));
    EXPECT_EQ(write(Way::at_once, "/missing.txt", "x", {.create = false}).error(), errno_code(ENOENT));
    EXPECT_FALSE(stdfs::exists(at("missing.txt")));

    put("there.txt", "old");
    for (Way way : both_ways) {
        // Each round writes its own name as content, so the second cannot pass on what the first
        // left there.
        ASSERT_TRUE(write(way, "/there.txt", name_of(way), {.create = false}));
        EXPECT_EQ(contents("there.txt"), name_of(way));
    }
}

TEST_F(WholeWriteTest, WriteOpeningFailsAsOpeningTheFileWould)
{
    put("file.txt", "x");
    stdfs::create_directory(at("dir"));
    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {"/nodir/a.txt", ENOENT},
        {"/file.txt/a.txt", ENOTDIR},
        {"/dir", EISDIR},
        {"/dir/", EISDIR},
        {"/", EISDIR},
    };
    // The error must come from opening, not from a later write or commit, and be the same whether
    // the file is replaced or changed in place.
    for (bool whole : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (whole ? " whole" : " partial"));
            EXPECT_EQ(open_write(c.path, {.whole = whole}).error(), errno_code(c.code));
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " at once");
        EXPECT_EQ(write(Way::at_once, c.path, "x").error(), errno_code(c.code));
    }
    // None of the refused writes left a file behind, nor did they touch the directory's own names.
    EXPECT_EQ(names(), (std::set<std::string>{"dir", "file.txt"}));
}

TEST_F(WholeWriteTest, NewFilesAre0600AndReplacedFilesKeepTheirMode)
{
    // With no umask, 0600 can only come from the mode the store asks for. Under a umask of 077, a
    // file made with 0666 would end up as 0600 too and hide a mistake.
    Umask no_mask(0);
    for (Way way : both_ways) {
        SCOPED_TRACE(name_of(way));
        // In the first round there is nothing to remove, which is not an error; in the second it
        // frees the name again, so that a new file is made.
        stdfs::remove(at("new.txt"));
        ASSERT_TRUE(write(way, "/new.txt", "a"));
        EXPECT_EQ(mode_of("new.txt"), 0600u);

        // 0754 differs from the 0600 of new files, so finding it afterwards shows that the mode
        // was carried over from the old file.
        put("shared.txt", "old", 0754);
        ASSERT_TRUE(write(way, "/shared.txt", "new"));
        EXPECT_EQ(mode_of("shared.txt"), 0754u);
        EXPECT_EQ(contents("shared.txt"), "new");
    }
}

TEST_F(WholeWriteTest, AtOnceTellsWhetherTheNameWasFreeAndGivesTheNewMetadata)
{
    auto created = run(store_->write_whole("/a.txt", "first"));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->created);
    auto replaced = run(store_->write_whole("/a.txt", "second!"));
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->created);
    // "second!" has 7 bytes and "first" has 5, so the size tells the new file's metadata from the
    // old one's.
    EXPECT_EQ(replaced->meta.size, 7u);
    // The tag made from the returned metadata equals the one from a fresh lookup, so a caller can
    // use it without asking again.
    EXPECT_EQ(entity_tag(replaced->meta), entity_tag(*run(store_->metadata("/a.txt"))));
    EXPECT_EQ(names(), std::set<std::string>{"a.txt"});
}

// The caller's last word on what would be replaced (a lost-update check): it sees the file a link leads
// to, or nothing for a free name, and its refusal leaves everything as it was.
TEST_F(WholeWriteTest, TheCallersCheckSeesWhatWouldBeReplacedAndMayRefuse)
{
    put("real.txt", "old");
    stdfs::create_symlink("real.txt", at("link"));
    for (Way way : both_ways) {
        SCOPED_TRACE(name_of(way));
        std::vector<std::optional<std::uint64_t>> seen;  // the sizes it was shown
        // A null pointer means the name is free. An empty error code lets the write go on; any
        // other refuses it and becomes the write's result.
        auto only_new = [&](const Metadata* current) {
            seen.push_back(current ? std::optional(current->size) : std::nullopt);
            return current ? errno_code(ECANCELED) : std::error_code();
        };
        EXPECT_EQ(write(way, "/link", "new", {.check = only_new}).error(), errno_code(ECANCELED));
        EXPECT_EQ(contents("real.txt"), "old");
        stdfs::remove(at("fresh.txt"));
        EXPECT_TRUE(write(way, "/fresh.txt", "new", {.check = only_new}));
        // One call for each write, as check_again is off. The 3 is the length of "old" in
        // real.txt; the link's own size would be 8, the length of its target's name.
        EXPECT_EQ(seen, (std::vector<std::optional<std::uint64_t>>{3u, std::nullopt}));
        EXPECT_EQ(names(), (std::set<std::string>{"fresh.txt", "link", "real.txt"}));
    }
}

// With check_again, what another writer put at the name after the write opened is what the check sees
// before it is replaced: refused there, it stays, and nothing of the write is left.
TEST_F(StorageTest, TheCheckIsAskedAgainRightBeforeTheReplace)
{
    struct Case {
        const char* what;
        bool existed;  // when the write opened
        const char* other;  // what the other writer leaves at the name meanwhile; null: removes it
    };
    const Case cases[] = {
        {"changed meanwhile", true, "theirs, longer"},
        {"removed meanwhile", true, nullptr},
        {"made meanwhile", false, "theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove(at("a.txt"));
        if (c.existed) put("a.txt", "old");
        // The check captures these by reference and is called again at commit, so they are
        // declared before the file and outlive it. The separate flag is needed because an empty
        // opened_on also stands for a name that was free on opening.
        std::optional<Metadata> opened_on;
        bool opened = false;
        // Only what it saw as it opened may be replaced.
        auto unchanged = [&](const Metadata* current) {
            std::optional<Metadata> now = current ? std::optional(*current) : std::nullopt;
            if (!opened) {
                opened = true;
                opened_on = now;
                return std::error_code();
            }
            // Same means absent both times, or present both times with equal inode and size. The
            // size matters because a file system may give a removed file's inode number to the
            // next one: here 3 bytes become 14. Once the first line holds, a set now implies a set
            // opened_on, so reading it is valid.
            bool same = now.has_value() == opened_on.has_value() &&
                        (!now || (now->inode == opened_on->inode && now->size == opened_on->size));
            return same ? std::error_code() : errno_code(ECANCELED);
        };
        auto file = open_write("/a.txt", {.check = unchanged, .check_again = true});
        ASSERT_TRUE(file);
        ASSERT_TRUE(run((*file)->write("mine")));
        // Removing first makes the other writer's file a new one instead of new bytes in the old
        // one.
        stdfs::remove(at("a.txt"));
        if (c.other) put("a.txt", c.other);
        EXPECT_EQ(run((*file)->commit()).error(), errno_code(ECANCELED));
        file->reset();
        if (c.other) {
            EXPECT_EQ(contents("a.txt"), c.other);
        }
        // Where the other writer removed the file, the refused commit must not bring the name
        // back, so the directory ends up empty.
        EXPECT_EQ(names(), c.other ? std::set<std::string>{"a.txt"} : std::set<std::string>{});
    }
}

TEST_F(WholeWriteTest, WriteThroughALinkReplacesItsTarget)
{
    stdfs::create_directory(at("real"));
    // The chain is notes.md to hop to real/notes.md, so the write has to follow two links, the
    // last into another directory. The link dangling points to a name that does not exist until
    // the write makes it.
    stdfs::create_symlink("real/notes.md", at("hop"));
    stdfs::create_symlink("hop", at("notes.md"));
    stdfs::create_symlink("real/created.md", at("dangling"));
    for (Way way : both_ways) {
        SCOPED_TRACE(name_of(way));
        put("real/notes.md", "old", 0640);
        stdfs::remove(at("real/created.md"));

        ASSERT_TRUE(write(way, "/notes.md", "new"));
        EXPECT_EQ(contents("real/notes.md"), "new");
        EXPECT_EQ(mode_of("real/notes.md"), 0640u);
        // Renaming the new file over the path as given would turn the link into a regular file and
        // leave the real one old.
        EXPECT_TRUE(stdfs::is_symlink(at("notes.md")));
        EXPECT_TRUE(stdfs::is_symlink(at("hop")));

        ASSERT_TRUE(write(way, "/dangling", "made"));
        EXPECT_TRUE(stdfs::is_symlink(at("dangling")));
        EXPECT_EQ(contents("real/created.md"), "made");
        // The target's directory holds just the two files, so no working file was left next to
        // them.
        EXPECT_EQ(names("real"), (std::set<std::string>{"created.md", "notes.md"}));

        // A link that leads to an existing file counts as a taken name.
        EXPECT_EQ(write(way, "/notes.md", "no", {.exclusive = true}).error(), errno_code(EEXIST));
    }
}

// The checks on a full file system, run in a child with a tiny tmpfs as the content directory.
void check_full_file_system(const std::string& dir)
{
    Storage store(dir);
    std::ofstream(dir + "/keep.txt") << "precious";
    // Sizes are chosen for 256 KiB: this file, small.txt and one copy take 100 + 16 + 100 = 216
    // KiB, so a second copy of 100 cannot fit.
    std::ofstream(dir + "/big.bin") << std::string(100 * 1024, 'b');

    // A refused write, once abandoned, holds no space while it still exists: the next write fits at once.
    auto next = run([&]() -> asio::awaitable<FsResult<WrittenFile>> {
        auto file = co_await store.open_write("/keep.txt", {});
        if (!file) co_return file.error();
        std::string chunk(64 * 1024, 'x');
        // Writes until the file system is full; the failing write ends the loop.
        while (co_await (*file)->write(chunk)) {}
        // Called while the handle is still in scope, since the destructor would run only after the
        // next write had already needed the space.
        co_await (*file)->abandon();
        co_return co_await store.write_whole("/small.txt", std::string(16 * 1024, 's'));
    }());
    EXPECT_TRUE(next) << next.error().message();

    auto failed = run([&]() -> asio::awaitable<FsResult<Done>> {
        auto file = co_await store.open_write("/keep.txt", {});
        if (!file) co_return file.error();
        std::string chunk(64 * 1024, 'x');
        // 64 pieces of 64 KiB make 4 MiB, far more than fits, so a write fails long before the
        // loop ends.
        for (int i = 0; i < 64; ++i)
            if (auto wrote = co_await (*file)->write(chunk); !wrote) co_return wrote;
        co_return co_await (*file)->commit();
    }());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), errno_code(ENOSPC));
    EXPECT_EQ(error_class(failed.error()), ErrorClass::insufficient_storage);
    EXPECT_EQ(run(store.write_whole("/keep.txt", std::string(4 << 20, 'x'))).error(), errno_code(ENOSPC));

    ASSERT_TRUE(run(store.copy_file("/big.bin", "/copy1.bin")));
    EXPECT_EQ(run(store.copy_file("/big.bin", "/copy2.bin")).error(), errno_code(ENOSPC));

    std::ifstream in(dir + "/keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    std::set<std::string> names;
    // Reads the directory itself, so a leftover under a hidden name would be seen as well.
    for (const auto& entry : stdfs::directory_iterator(dir)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"big.bin", "copy1.bin", "keep.txt", "small.txt"}));
}

// Runs itself again inside a mount namespace of its own, where a 256 KiB tmpfs can be mounted.
TEST(StorageFullDisk, FailsWithInsufficientStorageAndKeepsWhatWasThere)
{
    // Set only for the child run: it does the checks there and does not start another child.
    if (const char* dir = std::getenv("KOVO_TINY_FS")) return check_full_file_system(dir);
    if (::geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and unshare";
    std::string dir = (stdfs::temp_directory_path() / "kovo-tiny-XXXXXX").string();
    // mkdtemp writes the final name over the X's in dir, which the command below then uses.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // Resolved here because inside the shell /proc/self/exe would name another program.
    auto self = stdfs::read_symlink("/proc/self/exe").string();
    // Private propagation keeps the mount out of the parent's namespace, and it goes away with the
    // child. The exec lets the test program's exit status come back as the shell's, while 77 marks
    // a failed mount.
    auto command = "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=256k tmpfs " + dir +
                   " || exit 77; KOVO_TINY_FS=" + dir + " exec " + self +
                   " --gtest_filter=StorageFullDisk.*'";
    int status = std::system(command.c_str());
    // The tmpfs was never mounted in this namespace, so the directory is empty here and a plain
    // remove is enough.
    stdfs::remove(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed: " << status;
}

}  // namespace
}  // namespace kovo::storage
