/*
 * Checks how the store for earlier versions is set up: reading its size limit, deriving its
 * default folder, and opening it. The first two are checked on plain strings; opening works on
 * real folders under a temporary root, which the test removes at its end.
 */
#include "server/history_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kovo {
namespace {

TEST(HistorySetup, SizesInBytesOrBinaryMultiples)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    // The suffixes K, M and G are upper case and stand for powers of 1024. The largest 64-bit
    // value passes and one more fails. 17179869184G is 2^34 times 2^30, which is 2^64 and just too
    // large, so the multiplication must be checked as well as the digits.
    const Case cases[] = {
        {"0", 0}, {"1048576", 1048576}, {"512K", 512u << 10}, {"64M", 64u << 20}, {"1G", 1ull << 30},
        {"", std::nullopt}, {"G", std::nullopt}, {"1T", std::nullopt}, {"1KB", std::nullopt}, {"1k", std::nullopt},
        {"-1", std::nullopt}, {" 1", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, {"17179869184G", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
}

TEST(HistorySetup, TheDefaultIsNamedForTheContentDirectory)
{
    auto a = default_history_dir("/state", "/srv/notes");
    auto b = default_history_dir("/state", "/home/u/notes");
    EXPECT_TRUE(a.starts_with("/state/kovo-editor-ui/history/notes-")) << a;
    EXPECT_NE(a, b);  // two folders of one name keep apart
    // "/srv/./notes/" and "/srv/notes" are one folder and must share one history.
    EXPECT_EQ(a, default_history_dir("/state", "/srv/./notes/"));
    // "/" has no last component to name the store after, so "root" takes its place.
    EXPECT_TRUE(default_history_dir("/state", "/").starts_with("/state/kovo-editor-ui/history/root-"));
}

TEST(HistorySetup, AStoreInsideTheContentDirectoryIsRefusedBeforeItIsMade)
{
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kovo-history-setup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "content");
    std::filesystem::create_symlink(root / "content", root / "link");
    // The folder itself, a folder below it that does not exist yet, and the same one reached
    // through the symlink.
    for (auto inside : {root / "content", root / "content" / "h", root / "link" / "h"}) {
        Args args;
        args.content_dir = (root / "content").string();
        args.history_dir = inside.string();
        EXPECT_THROW(open_history(args), std::runtime_error) << inside;
    }
    // Had a store been made before its refusal, "h" would be left here.
    EXPECT_TRUE(std::filesystem::is_empty(root / "content"));
    Args beside;
    beside.content_dir = (root / "content").string();
    beside.history_dir = (root / "store").string();
    beside.history_max_size = "1M";
    EXPECT_NE(open_history(beside), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(root / "store" / "files"));
    // no_history wins even though a usable folder is still set.
    Args off = beside;
    off.no_history = true;
    EXPECT_EQ(open_history(off), nullptr);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kovo
