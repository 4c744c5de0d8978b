#include "storage/version_store.hpp"

#include "storage/fs_calls.hpp"
#include "storage/replacement.hpp"
#include "storage_fixture.hpp"
#include "support/injected_fault.hpp"

#include <fcntl.h>

#include <atomic>

namespace kovo::storage {
namespace {

using kovo::testing::InjectedFault;
using fs::Call;

constexpr std::int64_t hour = 3600'000'000'000;
constexpr std::int64_t day = 24 * hour;
constexpr std::int64_t now_ns = 1000 * day;

Version at(std::string path, std::int64_t age, std::uint64_t size = 1, int n = 0)
{
    char id[32];
    std::snprintf(id, sizeof id, "%016llx-%08x", static_cast<unsigned long long>(now_ns - age), n);
    return Version{id, std::move(path), now_ns - age, size, Cause::save};
}

struct RetentionCase {
    std::string name;
    std::vector<Version> versions;
    Retention retention;
    std::vector<std::string> dropped;  // ids
};

TEST(Retention, ThinsByAgeLargeFilesAndSize)
{
    auto a1 = at("/a", 1 * hour), a2 = at("/a", 23 * hour), a3 = at("/a", 23 * hour + 1, 1, 1);
    // Beyond a day: one per clock hour (`now` is on the hour).
    auto h1 = at("/a", 30 * hour + 1200'000'000'000), h2 = at("/a", 30 * hour + 1800'000'000'000);
    auto h3 = at("/a", 31 * hour + 1);
    auto d1 = at("/a", 10 * day + hour), d2 = at("/a", 10 * day + 3 * hour), old = at("/a", 91 * day);
    auto big1 = at("/big", hour, 100), big2 = at("/big", 2 * hour, 100), small = at("/big", 3 * hour, 1);
    auto s_new = at("/s", hour, 40), s_old = at("/s", 2 * hour, 40), t_new = at("/t", 3 * hour, 40);
    std::vector<RetentionCase> cases = {
        {"every version of the last day stays", {a1, a2, a3}, {}, {}},
        {"an hour beyond the first day keeps its newest", {a1, h1, h2, h3}, {}, {h2.id}},
        {"a day beyond the first week keeps its newest", {a1, d1, d2}, {}, {d2.id}},
        {"nothing older than 90 days", {a1, old}, {}, {old.id}},
        {"a large file keeps only its newest large version", {big1, big2, small}, {.max_size = 1 << 30, .large_file = 50},
         {big2.id}},
        {"over the cap the oldest go, a file's newest last", {s_new, s_old, t_new}, {.max_size = 80, .large_file = 1000},
         {s_old.id}},
        {"a file's newest goes too when the newest alone are over", {s_new, s_old, t_new},
         {.max_size = 40, .large_file = 1000}, {s_old.id, t_new.id}},
    };
    for (const auto& c : cases) {
        std::vector<Aged> aged;
        for (const Version& v : c.versions) aged.push_back(Aged{std::hash<std::string>()(v.path), v.time, v.size});
        std::vector<std::string> dropped;
        for (std::size_t i : versions_to_drop(aged, now_ns, c.retention)) dropped.push_back(c.versions[i].id);
        std::sort(dropped.begin(), dropped.end());
        auto expected = c.dropped;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dropped, expected) << c.name;
    }
}

class VersionStoreTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        std::string pattern = (stdfs::temp_directory_path() / "kovo-versions-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        history_ = pattern;
        reopen();
    }
    void TearDown() override
    {
        store_.reset();
        versions_.reset();
        stdfs::remove_all(history_);
        StorageTest::TearDown();
    }

    void reopen(Retention retention = {})
    {
        versions_.reset();
        auto opened = VersionStore::open({.dir = history_.string(), .retention = retention,
                                          .clock = [this] { return clock_++; }, .thin_itself = false});
        ASSERT_TRUE(opened) << opened.error().message();
        versions_ = *opened;
        store_ = std::make_unique<Storage>(root_.string(), versions_);
    }

    std::string bytes_of(const Version& v) const
    {
        std::ifstream in(history_ / VersionStore::file_of(v), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ino_t inode(const stdfs::path& p) const
    {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    }

    // Every file below the store, relative to it.
    std::set<std::string> stored() const
    {
        std::set<std::string> out;
        for (const auto& e : stdfs::recursive_directory_iterator(history_))
            if (e.is_regular_file()) out.insert(stdfs::relative(e.path(), history_).string());
        return out;
    }

    stdfs::path history_;
    std::shared_ptr<VersionStore> versions_;
    std::atomic<std::int64_t> clock_{now_ns};  // a nanosecond on at each reading: versions keep their order
};

TEST_F(VersionStoreTest, EveryChangeKeepsTheOldBytesOnceUnderItsCause)
{
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string path;  // whose version is kept
        Cause cause;
    };
    std::vector<Case> cases = {
        {"whole write", [&] { ASSERT_TRUE(run(store_->write_whole("/f", "new"))); }, "/f", Cause::webdav},
        {"streamed write", [&] { ASSERT_TRUE(write_file("/f", "new")); }, "/f", Cause::webdav},
        {"write in place", [&] { ASSERT_TRUE(write_file("/f", "N", {.whole = false, .offset = 1})); }, "/f", Cause::webdav},
        {"copy over", [&] { put("g", "other"); ASSERT_TRUE(run(store_->copy_file("/g", "/f"))); }, "/f", Cause::webdav},
        {"move over", [&] { put("g", "other"); ASSERT_TRUE(run(store_->rename("/g", "/f", true))); }, "/f", Cause::move},
        {"remove", [&] { ASSERT_TRUE(run(store_->remove_file("/f"))); }, "/f", Cause::remove},
        {"remove tree of a file", [&] { ASSERT_TRUE(run(store_->remove_tree("/f", false)).removed); }, "/f", Cause::remove},
        {"restore", [&] { put("v", "old"); ASSERT_TRUE(run(store_->write_copy(at("v").string(), "/f"))); }, "/f",
         Cause::webdav},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("f", "before");
        auto before = versions_->history(c.path).size();
        c.change();
        auto after = versions_->history(c.path);
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.front().cause, c.cause);
        EXPECT_EQ(after.front().size, 6u);
        EXPECT_EQ(bytes_of(after.front()), "before");
    }
}

TEST_F(VersionStoreTest, ATreeRemovalKeepsEveryFileButLinksAndNothingForNewNames)
{
    stdfs::create_directories(at("d/e"));
    put("d/a", "A");
    put("d/e/b", "B");
    stdfs::create_symlink("a", at("d/link"));
    ASSERT_TRUE(run(store_->remove_tree("/d", true)).removed);
    ASSERT_EQ(versions_->history("/d/a").size(), 1u);
    EXPECT_EQ(bytes_of(versions_->history("/d/e/b").at(0)), "B");
    EXPECT_TRUE(versions_->history("/d/link").empty());
    EXPECT_EQ(versions_->removed().size(), 2u);

    // A write in place through a link changes its target: the target's bytes are kept, under the link's path.
    put("target", "T");
    stdfs::create_symlink("target", at("via"));
    ASSERT_TRUE(write_file("/via", "U", {.whole = false, .offset = 0}));
    EXPECT_EQ(bytes_of(versions_->history("/via").at(0)), "T");

    ASSERT_TRUE(run(store_->write_whole("/new", "x")));  // a free name replaces nothing
    ASSERT_TRUE(run(store_->write_whole("/excl", "x", {.exclusive = true})));
    EXPECT_TRUE(versions_->history("/new").empty());
    EXPECT_TRUE(versions_->history("/excl").empty());
}

TEST_F(VersionStoreTest, TheOnlyNameIsLinkedOtherwiseCopied)
{
    put("f", "one");
    auto old_inode = inode(at("f"));
    ASSERT_TRUE(run(store_->write_whole("/f", "two")));
    auto linked = versions_->history("/f").at(0);
    EXPECT_EQ(inode(history_ / VersionStore::file_of(linked)), old_inode);  // the old file itself, no copy
    EXPECT_EQ(stdfs::hard_link_count(history_ / VersionStore::file_of(linked)), 1u);

    // A file with a second name could change through it: copied, as is a file changed in place.
    stdfs::create_hard_link(at("f"), at("f2"));
    ASSERT_TRUE(run(store_->write_whole("/f", "three")));
    auto copied = versions_->history("/f").at(0);
    EXPECT_NE(inode(history_ / VersionStore::file_of(copied)), inode(at("f2")));
    EXPECT_EQ(bytes_of(copied), "two");
    ASSERT_TRUE(write_file("/f2", "X", {.whole = false, .offset = 0}));
    EXPECT_EQ(bytes_of(copied), "two");
    EXPECT_EQ(bytes_of(versions_->history("/f2").at(0)), "two");

    // A restore copies too: writing the restored file in place leaves the version as it was.
    ASSERT_TRUE(run(store_->write_copy((history_ / VersionStore::file_of(linked)).string(), "/r")));
    EXPECT_NE(inode(at("r")), inode(history_ / VersionStore::file_of(linked)));
}

TEST_F(VersionStoreTest, AFailedKeepLeavesNothingAndTheChangeGoesOn)
{
    for (Call call : {Call::rename, Call::copy}) {
        SCOPED_TRACE(static_cast<int>(call));
        put("f", "before");
        stdfs::remove(at("f2"));
        stdfs::create_hard_link(at("f"), at("f2"));  // copied, so the copy's rename is the one to fail
        {
            InjectedFault fault(call, 1, EIO);
            auto kept = versions_->keep(AT_FDCWD, at("f").c_str(), "/f", Cause::save);
            ASSERT_FALSE(kept);
            EXPECT_EQ(kept.error(), errno_code(EIO));
        }
        EXPECT_TRUE(versions_->history("/f").empty());
        EXPECT_EQ(stored(), std::set<std::string>{});
    }
    // A store that cannot take the version does not stop the save.
    {
        InjectedFault fault(Call::copy, 1, EIO);  // the copy into the store: a save copies no bytes
        ASSERT_TRUE(run(store_->write_whole("/f", "after")));
    }
    EXPECT_EQ(contents("f"), "after");
    EXPECT_TRUE(versions_->history("/f").empty());
}

// A change that fails after its version was linked takes the version back: the file is still in place,
// and a link of it would change with every later write there.
TEST_F(VersionStoreTest, AFailedChangeTakesItsVersionBack)
{
    struct Case {
        std::string name;
        Call call;
        int nth;  // the change's own call: a save's third rename (hidden name, link into the store, rename)
        std::function<bool()> change;
    };
    std::vector<Case> cases = {
        {"save", Call::rename, 3, [&] { return bool(run(store_->write_whole("/f", "new"))); }},
        {"move over", Call::rename, 2, [&] { return bool(run(store_->rename("/g", "/f", true))); }},
        {"remove", Call::remove, 1, [&] { return bool(run(store_->remove_file("/f"))); }},  // kept, then the unlink
        {"tree removal", Call::remove, 1, [&] { return run(store_->remove_tree("/f", false)).removed; }},
    };
    put("f", "first");
    ASSERT_TRUE(run(store_->write_whole("/f", "x")));  // the file's folder in the store exists from here on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("f", "before");
        put("g", "other");
        auto kept = stored();
        {
            InjectedFault fault(c.call, c.nth, EIO);
            EXPECT_FALSE(c.change());
        }
        EXPECT_EQ(contents("f"), "before");
        EXPECT_EQ(stdfs::hard_link_count(at("f")), 1u);
        EXPECT_EQ(versions_->history("/f").size(), 1u);
        EXPECT_EQ(stored(), kept);
    }
}

TEST_F(VersionStoreTest, ReopeningRebuildsTheIndexFromTheNamesAndClearsLeftovers)
{
    put("docs", "x");
    ASSERT_TRUE(run(store_->remove_file("/docs")));
    stdfs::create_directories(at("docs"));
    put("docs/a.md", "one");
    ASSERT_TRUE(run(store_->write_whole("/docs/a.md", "two")));
    clock_ += 1000;
    ASSERT_TRUE(run(store_->write_whole("/docs/a.md", "three")));
    auto before = versions_->history("/docs/a.md");
    ASSERT_EQ(before.size(), 2u);

    // What a kill leaves: a copy never renamed into place; names the store does not make are not versions.
    { std::ofstream(history_ / "tmp" / "0000000000000001-00000000") << "half"; }
    { std::ofstream(history_ / "files" / "stray.txt") << "?"; }
    { std::ofstream(history_ / "files" / "0000000000000002-00000000.save.%zz") << "?"; }  // no path escapes so
    reopen();
    auto after = versions_->history("/docs/a.md");
    ASSERT_EQ(after.size(), 2u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].time, before[i].time);
        EXPECT_EQ(after[i].size, before[i].size);
        EXPECT_EQ(after[i].cause, Cause::webdav);
    }
    EXPECT_EQ(bytes_of(after[0]), "two");
    EXPECT_EQ(versions_->removed().at(0).path, "/docs");  // a file's and a folder's versions apart
    EXPECT_TRUE(stdfs::is_empty(history_ / "tmp"));
    EXPECT_EQ(versions_->total_size(), 1u + 3u + 3u);
}

// Every version's name holds its path, in one folder all saves share, unless the name would be too long;
// a store whose files each had a folder is moved over at the next open.
TEST_F(VersionStoreTest, NamesHoldThePathInOneFolderUnlessTooLong)
{
    const std::string long_name(240, 'l');
    struct Case {
        std::string path;
        std::string file;  // below the store
    };
    std::vector<Case> cases = {
        {"/a.md", "a.md"},
        {"/docs/50% off.md", "docs%2F50%25 off.md"},
        {"/docs/" + long_name, "docs/" + long_name},  // the file's own folder
    };
    stdfs::create_directories(at("docs"));
    for (const Case& c : cases) {
        put(c.path.substr(1), "old");
        ASSERT_TRUE(run(store_->write_whole(c.path, "new")));
        auto kept = versions_->history(c.path);
        ASSERT_EQ(kept.size(), 1u) << c.path;
        std::string name = kept[0].id + ".webdav";
        std::string expected = c.file.starts_with("docs/l") ? "files/" + c.file + "/" + name : "files/" + name + "." + c.file;
        EXPECT_EQ(VersionStore::file_of(kept[0]), expected);
        EXPECT_EQ(bytes_of(kept[0]), "old") << c.path;
    }
    auto files_before = stored();

    // An earlier layout: a folder for each file.
    std::string old_id = "0000000000000100-0000abcd";
    stdfs::create_directories(history_ / "files" / "notes" / "x.md");
    { std::ofstream(history_ / "files" / "notes" / "x.md" / (old_id + ".delete")) << "gone"; }
    reopen();
    for (const Case& c : cases) EXPECT_EQ(versions_->history(c.path).size(), 1u) << c.path;
    auto moved = versions_->history("/notes/x.md");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].id, old_id);
    EXPECT_EQ(moved[0].cause, Cause::remove);
    EXPECT_EQ(VersionStore::file_of(moved[0]), "files/" + old_id + ".delete.notes%2Fx.md");
    EXPECT_EQ(bytes_of(moved[0]), "gone");
    EXPECT_FALSE(stdfs::exists(history_ / "files" / "notes"));
    files_before.insert(VersionStore::file_of(moved[0]));
    EXPECT_EQ(stored(), files_before);
}

TEST_F(VersionStoreTest, ThinningDropsFilesAndEmptyFoldersWithTheInjectedClock)
{
    stdfs::create_directories(at("d"));
    for (int i = 0; i < 3; ++i) {
        put("d/f", std::string(10, static_cast<char>('a' + i)));
        ASSERT_TRUE(run(store_->remove_file("/d/f")));
        clock_ += 60'000'000'000;  // a minute apart: one hour bucket
    }
    versions_->thin();
    EXPECT_EQ(versions_->history("/d/f").size(), 3u);  // all within a day
    clock_ += 2 * day;
    versions_->thin();
    auto left = versions_->history("/d/f");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(bytes_of(left[0]), std::string(10, 'c'));  // the newest of the hour
    EXPECT_EQ(stored().size(), 1u);
    clock_ += 100 * day;
    versions_->thin();
    EXPECT_TRUE(versions_->history("/d/f").empty());
    EXPECT_TRUE(stdfs::is_empty(history_ / "files"));
    EXPECT_EQ(versions_->total_size(), 0u);

    reopen({.max_size = 25, .large_file = 64u << 20});  // the cap
    for (const char* name : {"x", "y", "z"}) {
        put(name, std::string(10, 'q'));
        ASSERT_TRUE(run(store_->remove_file(std::string("/") + name)));
        clock_ += 1;
    }
    versions_->thin();
    EXPECT_TRUE(versions_->history("/x").empty());
    EXPECT_EQ(versions_->total_size(), 20u);
}

TEST_F(VersionStoreTest, SavesFromManyThreadsKeepEveryVersion)
{
    put("f", "0");
    constexpr int writers = 8, each = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)  // the pool's side of a save, on threads of its own
                EXPECT_TRUE(fs::replace_whole(at("f").string(), std::to_string(t * 100 + i), {},
                                              store_->keep_old("/f", Cause::webdav)));
        });
    for (auto& t : threads) t.join();
    auto kept = versions_->history("/f");
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(writers * each));
    EXPECT_EQ(stored().size(), kept.size());
}

TEST(VersionStoreOpen, RefusesARelativeFolder)
{
    EXPECT_FALSE(VersionStore::open({.dir = "relative/dir", .retention = {}, .clock = {}, .thin_itself = false}));
}

}  // namespace
}  // namespace kovo::storage
