// Whole-tree copy and removal in one pool trip: what is copied, what is reported, what is left alone.
#include "storage/tree_walks.hpp"

#include "storage/replacement.hpp"
#include "storage/storage_fixture.hpp"

namespace kovo::storage {
namespace {

using TreeWalkTest = StorageTest;

TEST_F(TreeWalkTest, CopyTakesFilesAndLinkedFilesAndReportsWhatItCannotCopy)
{
    stdfs::create_directories(at("src/sub/deeper"));
    put("src/a.txt", "alpha", 0640);
    put("src/sub/b.sh", "#!/bin/sh\n", 0755);
    put("src/sub/deeper/c", std::string(100000, 'c'));
    // A leftover temporary file is passed over silently: it appears neither in the copy nor among
    // the failures.
    put("src/" + std::string(fs::temp_prefix) + "left-by-a-crash", "x");
    put("outside.txt", "linked");
    // The target is resolved from the link's own directory, so "../outside.txt" in src is the file
    // beside src.
    stdfs::create_symlink("../outside.txt", at("src/to-file"));
    stdfs::create_symlink("nowhere", at("src/dangling"));
    stdfs::create_symlink("sub", at("src/to-dir"));
    stdfs::create_directory(at("dst"));

    auto failures = run(store_->copy_tree("/src", "/dst/", "/src"));
    std::map<std::string, std::error_code> reported;
    for (const auto& f : failures) reported[f.path] = f.error;
    // Links are followed when copying, so the dangling one fails with ENOENT and the one to a
    // directory with EISDIR. Failures inside the tree carry the destination path, and the walk
    // goes on past them to copy the rest.
    EXPECT_EQ(reported, (std::map<std::string, std::error_code>{{"/dst/dangling", errno_code(ENOENT)},
                                                                  {"/dst/to-dir", errno_code(EISDIR)}}));
    EXPECT_EQ(contents("dst/a.txt"), "alpha");
    EXPECT_EQ(mode_of("dst/a.txt"), 0640u);
    EXPECT_EQ(mode_of("dst/sub/b.sh"), 0755u);
    EXPECT_EQ(contents("dst/sub/deeper/c"), std::string(100000, 'c'));
    EXPECT_EQ(contents("dst/to-file"), "linked");
    EXPECT_FALSE(stdfs::is_symlink(at("dst/to-file")));
    EXPECT_EQ(names("dst"), (std::set<std::string>{"a.txt", "sub", "to-file"}));
    EXPECT_EQ(names("dst/sub"), (std::set<std::string>{"b.sh", "deeper"}));
}

TEST_F(TreeWalkTest, CopyOfAnUnreadableSourceIsReportedAsAsked)
{
    stdfs::create_directory(at("dst"));
    // When the source itself cannot be read, the failure carries the third argument word for word,
    // here with a trailing slash that the first argument lacks.
    auto failures = run(store_->copy_tree("/missing", "/dst/", "/missing/"));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, "/missing/");
    EXPECT_EQ(failures[0].error, errno_code(ENOENT));
}

// Links are removed, never what they point to; a directory linked from inside the tree stays.
TEST_F(TreeWalkTest, RemoveTakesTheWholeTreeButNoLinkTarget)
{
    stdfs::create_directories(at("tree/a/b"));
    stdfs::create_directories(at("kept"));
    put("kept/file", "stays");
    put("tree/a/b/f", "x");
    put("tree/g", "y");
    // Following this link during removal would empty "kept", so the check on kept/file below would
    // fail.
    stdfs::create_symlink("../kept", at("tree/a/to-kept"));
    stdfs::create_symlink("../kept/file", at("tree/to-file"));

    auto removal = run(store_->remove_tree("/tree/", true));
    EXPECT_TRUE(removal.removed);
    EXPECT_TRUE(removal.failures.empty());
    EXPECT_FALSE(stdfs::exists(at("tree")));
    EXPECT_EQ(contents("kept/file"), "stays");

    put("single", "z");
    EXPECT_TRUE(run(store_->remove_tree("/single", false)).removed);
    // Removing the same file again is not a silent success: `removed` is false and the one failure
    // names the path.
    auto missing = run(store_->remove_tree("/single", false));
    EXPECT_FALSE(missing.removed);
    ASSERT_EQ(missing.failures.size(), 1u);
    EXPECT_EQ(missing.failures[0].path, "/single");
}

}  // namespace
}  // namespace kovo::storage
