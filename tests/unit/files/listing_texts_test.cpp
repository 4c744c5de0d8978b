// Text made of listings the storage keeps, against a real content directory: kept while the listing
// stands, made again for what changed only.
#include "files/listing_texts.hpp"

#include "storage/storage_fixture.hpp"

#include <algorithm>
#include <functional>

namespace kovo::storage {
namespace {

class ListingTextsTest : public StorageTest {
protected:
    // Lists `path` to its end, so that the storage keeps the listing; its state, when it was kept already.
    std::optional<ListingState> listed(const std::string& path)
    {
        return run([&]() -> asio::awaitable<std::optional<ListingState>> {
            auto reader = co_await store_->open_directory(path);
            if (!reader) co_return std::nullopt;
            if (const auto* state = (*reader)->kept()) co_return *state;
            while (true) {
                auto batch = co_await (*reader)->next(100);
                if (!batch || batch->empty()) co_return std::nullopt;
            }
        }());
    }

    files::ListingTexts texts_;
    const files::ListingKey key{files::ListingText::dav_members, "/d", "selection"};
};

// After a change to a few members, a kept listing is brought up to date name by name, and text kept per
// entry is made again for those members only.
TEST_F(ListingTextsTest, AChangedMemberIsDescribedAgainAlone)
{
    stdfs::create_directory(at("d"));
    for (const char* name : {"a", "b", "c"}) put(std::string("d/") + name, name);
    std::vector<std::string> formatted;
    auto describe = [&]() {
        formatted.clear();
        return run([&]() -> asio::awaitable<std::string> {
            auto reader = co_await store_->open_directory("/d");
            if (!reader) co_return "unreadable";
            auto format = [&](const DirEntry& entry, std::string& out) {
                formatted.push_back(entry.name);
                out += entry.name + ":" + std::to_string(entry.meta.size) + ";";
            };
            if (const auto* state = (*reader)->kept()) co_return *texts_.per_entry(key, *state, format);
            while (true) {  // read to the end, so that the listing is kept
                auto batch = co_await (*reader)->next(100);
                if (!batch || batch->empty()) co_return "from the disk";
            }
        }());
    };
    auto sorted = [](std::string text) {
        std::vector<std::string> parts;
        for (std::size_t at = 0, end; (end = text.find(';', at)) != std::string::npos; at = end + 1)
            parts.push_back(text.substr(at, end - at));
        std::sort(parts.begin(), parts.end());
        return parts;
    };
    using Parts = std::vector<std::string>;
    EXPECT_EQ(describe(), "from the disk");
    EXPECT_EQ(sorted(describe()), (Parts{"a:1", "b:1", "c:1"}));
    EXPECT_EQ(formatted.size(), 3u);
    EXPECT_EQ(sorted(describe()), (Parts{"a:1", "b:1", "c:1"}));
    EXPECT_TRUE(formatted.empty());
    struct Case {
        std::string name;
        std::function<void()> change;
        Parts expected;
        Parts formatted;
    };
    const Case cases[] = {
        {"rewritten", [this] { put("d/b", "longer"); }, {"a:1", "b:6", "c:1"}, {"b"}},
        {"created", [this] { put("d/e", "four"); }, {"a:1", "b:6", "c:1", "e:4"}, {"e"}},
        {"removed", [this] { stdfs::remove(at("d/a")); }, {"b:6", "c:1", "e:4"}, {}},
        {"renamed", [this] { stdfs::rename(at("d/c"), at("d/f")); }, {"b:6", "e:4", "f:1"}, {"f"}},
        {"created again", [this] { put("d/a", "back"); }, {"a:4", "b:6", "e:4", "f:1"}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(sorted(describe()), c.expected);
        EXPECT_EQ(formatted, c.formatted);
    }
}

TEST_F(ListingTextsTest, WholeTextIsFoundOnlyForTheStateItWasMadeOf)
{
    stdfs::create_directory(at("d"));
    put("d/a", "a");
    EXPECT_FALSE(listed("/d"));  // read from the disk
    auto state = listed("/d");
    ASSERT_TRUE(state);
    const files::ListingKey json{files::ListingText::json_listing, "/d", ""};
    EXPECT_FALSE(texts_.whole(json, *state));
    texts_.keep_whole(json, *state, "[a]");
    EXPECT_EQ(*texts_.whole(json, *listed("/d")), "[a]");
    EXPECT_FALSE(texts_.whole(key, *listed("/d"))) << "another kind of text has a key of its own";
    put("d/b", "b");
    EXPECT_FALSE(texts_.whole(json, *listed("/d")));
}

TEST(ListingTexts, KeepsWithinItsLimitDroppingTheLeastRecentlyUsed)
{
    files::ListingTexts texts(8192);
    ListingState state{1, 0, std::make_shared<KeptEntries>()};
    const std::string text(1800, 'x');
    for (std::string dir : {"/a", "/b", "/c", "/d", "/e"}) texts.keep_whole({files::ListingText::json_listing, dir, ""}, state, text);
    EXPECT_LE(texts.bytes(), 8192u);
    EXPECT_TRUE(texts.whole({files::ListingText::json_listing, "/e", ""}, state));
    EXPECT_FALSE(texts.whole({files::ListingText::json_listing, "/a", ""}, state));
}

}  // namespace
}  // namespace kovo::storage
