// The content directory at start-up: made with its parents on a first run, kept when there, refused
// when something else stands in its place.
#include "storage/content_root.hpp"

#include "storage/storage_fixture.hpp"

namespace kovo::storage {
namespace {

int error_of(const std::string& path)
{
    try {
        make_content_directory(path);
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

TEST_F(StorageTest, ContentDirectoryIsMadeWithItsParentsUnderTheUmask)
{
    mode_t old_mask = ::umask(027);
    std::string path = at("a/b/notes/").string();
    EXPECT_TRUE(make_content_directory(path));
    ::umask(old_mask);
    EXPECT_TRUE(stdfs::is_directory(at("a/b/notes")));
    EXPECT_EQ(mode_of("a"), 0750u);
    EXPECT_EQ(mode_of("a/b/notes"), 0750u);
    put("a/b/notes/kept.md", "kept");
    EXPECT_FALSE(make_content_directory(path));  // there now: left as it is
    EXPECT_EQ(contents("a/b/notes/kept.md"), "kept");
}

TEST_F(StorageTest, ContentDirectoryRefusesWhatIsNoDirectory)
{
    put("file", "x");
    stdfs::create_symlink(at("nowhere"), at("dangling"));
    stdfs::create_symlink(at("file"), at("to-file"));
    const std::pair<std::string, int> cases[] = {
        {"file", ENOTDIR},        {"file/sub", ENOTDIR}, {"to-file", ENOTDIR},
        {"dangling", ENOENT},     // mkdir will not follow the link, and the link leads nowhere
    };
    for (const auto& [name, err] : cases) EXPECT_EQ(error_of(at(name).string()), err) << name;
    EXPECT_EQ(error_of(""), ENOENT);
    EXPECT_EQ(contents("file"), "x");
    EXPECT_FALSE(stdfs::exists(at("nowhere")));
}

}  // namespace
}  // namespace kovo::storage
