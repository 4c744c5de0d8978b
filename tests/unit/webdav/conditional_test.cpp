/*
 * Checks how an If header is judged against entity tags and lock tokens, and how it ranks against
 * if-none-match. The fixture stores two files and keeps their metadata; each table row becomes a
 * request for the first file, evaluated to its end in-process. Marks in the rows are swapped for
 * real tags beforehand, so no tag value is fixed here. The size limit is tested apart, without a
 * store, since it depends on the header text alone.
 */
#include "webdav/conditional.hpp"

#include "dav_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kovo::webdav {
namespace {

using kovo::testing::PiecesBody;
using kovo::testing::run;

std::string quoted_tag(const storage::Metadata& meta) { return "\"" + storage::entity_tag(meta).value_or("?") + "\""; }

// A content directory with two files, and a request for /a.txt.
class IfHeader : public testing::DavFixture {
protected:
    void SetUp() override
    {
        DavFixture::SetUp();
        write_file("a.txt", "alpha");
        // The cases need the two tags to differ; the files differ in size as well as text, 5 and
        // 13 bytes.
        write_file("b.txt", "bravo, longer");
        a_ = lookup("/a.txt");
        b_ = lookup("/b.txt");
    }

    storage::Metadata lookup(std::string_view path)
    {
        // The temporary lambda holds the captures, and it lives until the end of this full
        // expression. run() finishes the coroutine within it, so the references stay valid.
        auto meta = run([&]() -> asio::awaitable<std::optional<storage::Metadata>> {
            auto got = co_await store_->metadata(path);
            if (!got) co_return std::nullopt;
            co_return *got;
        }());
        EXPECT_TRUE(meta) << path;
        return meta.value_or(storage::Metadata{});
    }

    // "$a" and "$b" in the value stand for the quoted tags of the two files.
    IfOutcome evaluate(std::string value, const storage::Metadata* meta)
    {
        for (auto [mark, meta_of] : {std::pair{"$a", &a_}, std::pair{"$b", &b_}})
            for (auto at = value.find(mark); at != std::string::npos; at = value.find(mark))
                value.replace(at, 2, quoted_tag(*meta_of));
        Headers headers;
        headers.add("If", value);
        PiecesBody body;
        Request req{"GET", "/dav/a.txt", headers, std::nullopt, &body};
        DavRequest dav{req, "/a.txt", "", false, *store_, texts_};
        return run(evaluate_if(dav, meta));
    }

    storage::Metadata a_, b_;
};

TEST_F(IfHeader, UntaggedLists)
{
    // One list that holds is enough, but within a list every condition must hold. Tokens are
    // reported even from a list that fails, as in "(<urn:uuid:1> [$b])". DAV:no-lock never matches
    // and is not reported, while other tokens count as held here, so "Not <urn:uuid:3>" fails. A
    // weak tag does not match, and on a missing resource no tag does.
    const struct {
        std::string value;
        bool on_missing;
        bool satisfied;
        std::vector<std::string> tokens;
    } cases[] = {
        {"([$a])", false, true, {}},
        {"([$b])", false, false, {}},
        {"(Not [$b])", false, true, {}},
        {"(not [$b])", false, true, {}},
        {"(Not [$a])", false, false, {}},
        {"([W/$a])", false, false, {}},
        {"([$a])", true, false, {}},
        {"(Not [$a])", true, true, {}},
        {"(<DAV:no-lock>)", false, false, {}},
        {"(Not <DAV:no-lock>)", false, true, {}},
        {"(<opaquelocktoken:never-issued>)", false, true, {"opaquelocktoken:never-issued"}},
        {"(<urn:uuid:1> [$b])", false, false, {"urn:uuid:1"}},
        {"([$b]) (<urn:uuid:2>)", false, true, {"urn:uuid:2"}},
        {"(<DAV:no-lock>) (Not <urn:uuid:3>)", false, false, {"urn:uuid:3"}},
        {"  (  Not\t<DAV:no-lock>   [$a] )  ([$b])", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + (c.on_missing ? " on a missing resource" : ""));
        auto got = evaluate(c.value, c.on_missing ? nullptr : &a_);
        EXPECT_EQ(got.satisfied, c.satisfied);
        EXPECT_EQ(got.tokens, c.tokens);
    }
}

TEST_F(IfHeader, TaggedListsLookUpTheirResource)
{
    // A resource tag governs all lists up to the next tag, so in "</dav/b.txt> ([$a]) ([$b])" the
    // second list holds for b.txt although the request is for a.txt. Paths are decoded (%62 is b),
    // dot segments resolved and queries dropped. A path that is missing or outside /dav has no tag
    // to match.
    const std::pair<std::string, bool> cases[] = {
        {"<http://localhost:8080/dav/b.txt> ([$b])", true},
        {"</dav/b.txt> ([$a])", false},
        {"</dav/%62.txt> ([$b])", true},
        {"</dav/x/../b.txt?q=1> ([$b])", true},
        {"</dav/missing.txt> ([$a])", false},
        {"</dav/missing.txt> (Not [$a])", true},
        {"<http://localhost/elsewhere/b.txt> ([$b])", false},
        {"</dav/b.txt> ([$a]) </dav/a.txt> ([$a])", true},
        {"</dav/b.txt> ([$a]) ([$b])", true},
        {"</dav/b.txt> (<urn:uuid:4>)", true},
    };
    for (const auto& [value, satisfied] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(evaluate(value, &a_).satisfied, satisfied);
    }
}

TEST_F(IfHeader, MalformedIsNotSatisfied)
{
    // One error spoils the whole header: "([$a])x" fails although its list would hold. Mixing
    // untagged and tagged lists counts as malformed too.
    for (std::string value : {"", "garbage", "(", "()", "([$a]", "([abc])", "(<>)", "(<urn:x y>)", "<urn:x>",
                              "([$a]) </dav/a.txt> ([$a])", "(Nope [$a])", "([$a])x"}) {
        SCOPED_TRACE(value);
        auto got = evaluate(value, &a_);
        EXPECT_FALSE(got.satisfied);
        EXPECT_TRUE(got.tokens.empty());
    }
}

TEST_F(IfHeader, OrderDecidesWhichFailureWins)
{
    // The If header fails and if-none-match would give 304: the read order looks at If first.
    Headers headers;
    headers.add("If", "(<DAV:no-lock>)");
    headers.add("if-none-match", quoted_tag(a_));
    PiecesBody body;
    Request req{"GET", "/dav/a.txt", headers, std::nullopt, &body};
    DavRequest dav{req, "/a.txt", "", false, *store_, texts_};
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::read)), 412);
    // The write order comes to if-none-match first, and its matching tag gives 304 before the
    // failing If is considered.
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::write)), 304);

    headers.erase("if-none-match");
    req.headers = headers;
    // This If holds for any resource, so with if-none-match gone both orders find nothing to
    // object to and give 0.
    req.headers.set("If", "(Not <DAV:no-lock>)");
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::read)), 0);
    EXPECT_EQ(run(check_conditions(dav, &a_, Order::write)), 0);
}

}  // namespace
}  // namespace kovo::webdav

namespace kovo::webdav {
namespace {

TEST(IfHeaderSize, MoreThan64ListsOrTaggedResourcesIsTooLarge)
{
    auto lists = [](int n, bool tagged) {
        std::string value;
        for (int k = 0; k < n; ++k) value += (tagged ? "</dav/f" + std::to_string(k) + "> " : "") + "(<urn:x>) ";
        return value;
    };
    // 64 is the last size accepted and 65 the first refused. Lists and tagged resources are not
    // added together: 64 of each in one header still passes.
    const std::pair<std::string, bool> cases[] = {
        {lists(64, false), false}, {lists(65, false), true}, {lists(64, true), false},
        {lists(65, true), true},   {"(<urn:x>) (", false},  // malformed, not too large
    };
    for (const auto& [value, too_large] : cases) {
        Headers headers;
        headers.add("If", value);
        EXPECT_EQ(is_if_header_too_large(headers), too_large) << value.substr(0, 60);
    }
    EXPECT_FALSE(is_if_header_too_large(Headers()));
}

}  // namespace
}  // namespace kovo::webdav
