/*
 * Checks how a password is read from a file and how one given on the command line is overwritten
 * in the argument memory. The file tests write bytes to a temporary path and compare the password
 * or the text of the exception. The argument test builds a copy of the kernel's layout with
 * ArgArea, runs hide_argument() on it and compares every byte.
 */
#include "server/password_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The process id in the directory's name keeps test processes running side by side from removing
// each other's files.
class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    // Every call replaces the same file, so a case must be read before the next is written. The
    // stream is a temporary, closed at the end of its statement, so the bytes are in the file when
    // the path is returned.
    std::string write(const std::string& content)
    {
        std::string path = (dir / "pass").string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path dir = fs::temp_directory_path() / ("kovo-pass-" + std::to_string(::getpid()));
};

TEST_F(PasswordFile, FirstLineWithoutItsEnding)
{
    const std::pair<std::string, std::string> cases[] = {
        {"s3cret\n", "s3cret"}, {"s3cret", "s3cret"}, {"s3cret\r\nsecond line\n", "s3cret"},
        {" with spaces:and:colons \n", " with spaces:and:colons "}, {"p\xc3\xa4ss\n", "p\xc3\xa4ss"},
    };
    for (const auto& [content, password] : cases) EXPECT_EQ(kovo::read_password_file(write(content)), password);
}

TEST_F(PasswordFile, RefusalsSayWhy)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "has no password on its first line"},
        {"\nsecond\n", "has no password on its first line"},
        {"\r\n", "has no password on its first line"},
        {std::string(5000, 'x'), "has a first line of more than 4096 bytes"},
        {"\xff\xfe\n", "is not UTF-8 text"},
    };
    for (const auto& [content, reason] : cases) {
        try {
            kovo::read_password_file(write(content));
            // ADD_FAILURE records the failure without throwing a runtime_error, so the handler
            // below cannot mistake it for a refusal.
            ADD_FAILURE() << "accepted " << content.substr(0, 20);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
    for (auto [path, kind] : {std::pair{(dir / "missing").string(), "NotFound"}, std::pair{dir.string(), "IsADirectory"}}) {
        try {
            kovo::read_password_file(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(kind), std::string::npos) << e.what();
        }
    }
}

// Arguments laid out back to back as the kernel does, and what the kernel would then show.
struct ArgArea {
    explicit ArgArea(std::vector<std::string> args)
    {
        // The area must be complete before any pointer into it is taken, since appending may move
        // the string's buffer. For the same reason area must not change size later.
        for (auto& a : args) area.append(a).push_back('\0');
        std::size_t at = 0;
        for (auto& a : args) {
            argv.push_back(area.data() + at);
            at += a.size() + 1;
        }
    }
    std::string area;
    std::vector<char*> argv;
};

TEST(HideArgument, TheKernelShowsStarsWhereThePasswordWas)
{
    struct Case {
        std::vector<std::string> args;
        // Index of the argument, then the offset of the password in it: {1, 11} skips the eleven
        // characters of --dav-pass= in argument 1.
        kovo::ArgPosition at;
        std::string shown;
    };
    using namespace std::string_literals;
    // Eight stars hide the length of a longer password. The 13 bytes of "correct horse" shrink to
    // 8, the later arguments move forward by 5, and 5 more zero bytes fill the end, so the area
    // keeps its size. The s suffix keeps the zero bytes in the expected text.
    const Case cases[] = {
        {{"kovo", "--dav-pass", "correct horse", "-c", "d"}, {2, 0}, "kovo\0--dav-pass\0********\0-c\0d\0\0\0\0\0\0"s},
        {{"kovo", "--dav-pass=correct horse", "-c", "d"}, {1, 11}, "kovo\0--dav-pass=********\0-c\0d\0\0\0\0\0\0"s},
        {{"kovo", "-c", "d", "--dav-pass", "12345678"}, {4, 0}, "kovo\0-c\0d\0--dav-pass\0********\0"s},
        // Too short to hold eight stars: each byte becomes one.
        {{"kovo", "--dav-pass", "abc", "-c", "d"}, {2, 0}, "kovo\0--dav-pass\0***\0-c\0d\0"s},
    };
    for (const auto& c : cases) {
        ArgArea args(c.args);
        kovo::hide_argument(static_cast<int>(args.argv.size()), args.argv.data(), c.at);
        EXPECT_EQ(args.area, c.shown);
    }
}

}  // namespace
