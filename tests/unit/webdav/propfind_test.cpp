/*
 * Checks PROPFIND answers by comparing the multistatus XML as text, often down to the exact bytes.
 * The PropfindTest cases send requests through the fixture's call() against a small tree built in
 * SetUp, and take dates and tags from the fixture's helpers, so the expected bodies follow the
 * files on disk. The Depth header chooses the resources and the request body chooses the
 * properties. ListingTest runs propfind() itself instead, because it looks at the streamed body
 * source: the size and number of its pieces, and its destruction before the end.
 */
#include "webdav/methods.hpp"

#include "dav_fixture.hpp"

#include <algorithm>
#include <regex>

namespace kovo::webdav {
namespace {

using testing::DavFixture;
using testing::expect_error_answer;

// The comparisons are by text, so the spelling matters: no space before the closing mark and no
// newline after it, unlike the declaration in the 501 body of InfiniteDepthOnlyForLitmus.
constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// Expected unchanged for the directory and for the file in the two exact allprop tests. Empty
// elements are spelled as a start and end tag pair, not in the short form, and changing that
// breaks the whole-body comparisons.
constexpr std::string_view supported_locks =
    "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive></D:exclusive></D:lockscope>"
    "<D:locktype><D:write></D:write></D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared></D:shared>"
    "</D:lockscope><D:locktype><D:write></D:write></D:locktype></D:lockentry></D:supportedlock>";
// The tail of a response that has at least one property to show. When none of the requested
// properties exist there is no propstat at all, so such an expected text must not use this.
constexpr std::string_view ok_status = "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";

// The inner text is pasted in unescaped, and D is the one prefix declared around it. Properties
// from other namespaces have to bring their own declaration; BadBodiesAreClosing400 relies on this
// for its undeclared prefix.
std::string propfind_body(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\">" + inner + "</D:propfind>";
}

// Sorted because a directory's entries come in no promised order. Duplicates are kept, so a
// resource listed twice makes the comparison fail. The hrefs stay percent-encoded, as sent.
std::vector<std::string> hrefs_of(const std::string& body)
{
    // Excluding '<' stops a match at its own end tag, so it cannot run on into the next response.
    // The regex is static to be compiled once for all calls.
    static const std::regex href("<D:href>([^<]*)</D:href>");
    std::vector<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), href), end; it != end; ++it) out.push_back((*it)[1]);
    std::sort(out.begin(), out.end());
    return out;
}

Headers with(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    Headers headers;
    for (const auto& [name, value] : fields) headers.add(name, value);
    return headers;
}

// A small tree: a.txt, a link to it, sub/ with b.txt, and sub/deeper/.
class PropfindTest : public DavFixture {
protected:
    void SetUp() override
    {
        DavFixture::SetUp();
        // Five bytes, which is where the getcontentlength of 5 comes from, both for a.txt and when
        // it is reached through the link.
        write_file("a.txt", "alpha");
        make_dir("sub");
        write_file("sub/b.txt", "b");
        make_dir("sub/deeper");
        // The target is relative and resolves in the link's own directory, so it finds the a.txt
        // beside it wherever the test directory lies.
        std::filesystem::create_symlink("a.txt", at("link"));
    }
};

// Pins the order of the properties, alphabetical within DAV:, along with their values. A directory
// has no getcontentlength, and its resourcetype holds the collection element. The empty name given
// to created_of, etag_of and modified_of stands for the served root.
TEST_F(PropfindTest, DepthZeroAllpropOfDirectoryIsExact)
{
    auto got = call("PROPFIND", "/dav", with({{"Depth", "0"}}));
    ASSERT_EQ(got.status, 207);
    std::string expected = std::string(declaration) + "<D:multistatus xmlns:D=\"DAV:\"><D:response>" +
                           "<D:href>/dav/</D:href><D:propstat><D:prop><D:creationdate>" + created_of("") +
                           "</D:creationdate><D:getcontenttype>httpd/unix-directory</D:getcontenttype><D:getetag>" +
                           etag_of("") + "</D:getetag><D:getlastmodified>" + modified_of("") +
                           "</D:getlastmodified><D:lockdiscovery></D:lockdiscovery><D:resourcetype>"
                           "<D:collection></D:collection></D:resourcetype>" +
                           std::string(supported_locks) + std::string(ok_status) + "</D:multistatus>";
    EXPECT_EQ(got.body, expected);
    EXPECT_EQ(*got.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(*got.header("Cache-Control"), "no-cache");
    EXPECT_EQ(*got.header("pragma"), "no-cache");
    EXPECT_FALSE(got.header("content-location"));  // "/dav" is the root itself, named "/dav/"
}

// An empty body must mean the same as allprop, so both are held against one expected text. A file
// adds getcontentlength and has an empty resourcetype, which is how a client tells it from a
// collection.
TEST_F(PropfindTest, DepthZeroAllpropOfFileIsExactForAnEmptyAndAnAllpropBody)
{
    std::string expected = std::string(declaration) + "<D:multistatus xmlns:D=\"DAV:\"><D:response>" +
                           "<D:href>/dav/a.txt</D:href><D:propstat><D:prop><D:creationdate>" + created_of("a.txt") +
                           "</D:creationdate><D:getcontentlength>5</D:getcontentlength>"
                           "<D:getcontenttype>text/plain</D:getcontenttype><D:getetag>" +
                           etag_of("a.txt") + "</D:getetag><D:getlastmodified>" + modified_of("a.txt") +
                           "</D:getlastmodified><D:lockdiscovery></D:lockdiscovery><D:resourcetype></D:resourcetype>" +
                           std::string(supported_locks) + std::string(ok_status) + "</D:multistatus>";
    for (const std::string& body : {std::string(), propfind_body("<D:allprop/>")}) {
        SCOPED_TRACE(body);
        auto got = call("PROPFIND", "/dav/a.txt", with({{"Depth", "0"}}), body);
        EXPECT_EQ(got.status, 207);
        EXPECT_EQ(got.body, expected);
    }
}

TEST_F(PropfindTest, MicrosoftAllpropAddsTheWin32PropertiesAndTheirPrefix)
{
    // The User-Agent alone makes the difference in this test: the second request below is the same
    // but for that header, and gets neither the Win32 elements nor the Z declaration.
    auto ms = call("PROPFIND", "/dav/a.txt", with({{"Depth", "0"}, {"User-Agent", "Microsoft-WebDAV-MiniRedir/10"}}));
    ASSERT_EQ(ms.status, 207);
    std::string open = std::string(declaration) + "<D:multistatus xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\">";
    EXPECT_EQ(ms.body.substr(0, open.size()), open);
    std::string modified = modified_of("a.txt");
    auto tail_at = ms.body.find("</D:supportedlock>");
    ASSERT_NE(tail_at, std::string::npos);
    std::string tail = ms.body.substr(tail_at);
    // Creation and access time are unknown to the test and matched by shape, while the
    // modification time must be the exact one. It is inserted as pattern text, so it must hold no
    // characters special to a regex. regex_match has to cover the whole tail, hence the closing
    // ".*", which also requires the rest of the body to be free of line breaks.
    const std::regex win32(
        "</D:supportedlock><Z:Win32CreationTime>[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT"
        "</Z:Win32CreationTime><Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"
        "<Z:Win32LastAccessTime>[^<]+</Z:Win32LastAccessTime><Z:Win32LastModifiedTime>" +
        modified + "</Z:Win32LastModifiedTime></D:prop>.*");
    EXPECT_TRUE(std::regex_match(tail, win32)) << tail;

    auto other = call("PROPFIND", "/dav/a.txt", with({{"Depth", "0"}, {"User-Agent", "curl/8.0"}}));
    EXPECT_EQ(other.body.find("Win32"), std::string::npos);
    EXPECT_EQ(other.body.find("xmlns:Z"), std::string::npos);
}

// "0" lists the resource alone and "1" adds its direct members. A missing or unrecognised value
// lists the members without the resource itself. INFINITY in capitals counts as unrecognised: the
// test below covers the two spellings that do mean infinity. The link is absent from each list.
TEST_F(PropfindTest, DepthDecidesWhichResourcesAreListed)
{
    struct DepthCase {
        const char* depth;  // null: no header
        std::vector<std::string> hrefs;
    };
    const std::vector<std::string> members = {"/dav/a.txt", "/dav/sub/"};
    const DepthCase cases[] = {
        {"0", {"/dav/"}},
        {"1", {"/dav/", "/dav/a.txt", "/dav/sub/"}},
        {nullptr, members},
        {"2", members},
        {"one", members},
        {"INFINITY", members},
    };
    for (const auto& c : cases) {
        // The check for null matters here, because a trace text must not be built from a null
        // pointer.
        SCOPED_TRACE(c.depth ? c.depth : "(absent)");
        Headers headers;
        if (c.depth) headers.add("Depth", c.depth);
        auto got = call("PROPFIND", "/dav", headers);
        EXPECT_EQ(got.status, 207);
        EXPECT_EQ(hrefs_of(got.body), c.hrefs);
    }
}

// Both accepted spellings of infinity are refused with 501 and an XML error naming the
// finite-depth condition, unless the request carries an X-Litmus header, in which case the whole
// tree is walked, down to sub/deeper/.
TEST_F(PropfindTest, InfiniteDepthOnlyForLitmus)
{
    for (const char* form : {"infinity", "Infinity"}) {
        SCOPED_TRACE(form);
        auto refused = call("PROPFIND", "/dav", with({{"Depth", form}}));
        EXPECT_EQ(refused.status, 501);
        EXPECT_EQ(refused.body,
                  "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:error xmlns:D=\"DAV:\">\n"
                  "<D:propfind-finite-depth/>\n</D:error>\n");
        // The four lines, each with its newline, take 40 + 25 + 27 + 11 = 103 bytes. The size is
        // checked on its own so that a changed space or line ending is easy to spot.
        EXPECT_EQ(refused.body.size(), 103u);
        EXPECT_EQ(*refused.header("content-type"), "application/xml; charset=utf-8");
        EXPECT_EQ(*refused.header("Cache-Control"), "no-cache");
        EXPECT_EQ(*refused.header("pragma"), "no-cache");
        // No connection header, so unlike a malformed body this refusal does not announce that the
        // connection closes.
        EXPECT_FALSE(refused.header("connection"));

        auto litmus = call("PROPFIND", "/dav", with({{"Depth", form}, {"X-Litmus", "props: 3 (propfind_d0)"}}));
        EXPECT_EQ(litmus.status, 207);
        EXPECT_EQ(hrefs_of(litmus.body), (std::vector<std::string>{"/dav/", "/dav/a.txt", "/dav/sub/",
                                                                   "/dav/sub/b.txt", "/dav/sub/deeper/"}));
    }
    // The value holds the bytes c3 a9, which are outside ASCII. Such a value does not lift the
    // limit: the answer is 501 although the header is present.
    auto odd_litmus = call("PROPFIND", "/dav", with({{"Depth", "infinity"}, {"x-litmus", "caf\xc3\xa9"}}));
    EXPECT_EQ(odd_litmus.status, 501);
}

// Without a Depth header only members are listed, and a file has none. The answer is still 207,
// with no response element in it, rather than an error.
TEST_F(PropfindTest, MembersOnlyOfAFileIsAnEmptyMultistatus)
{
    auto got = call("PROPFIND", "/dav/a.txt");
    EXPECT_EQ(got.status, 207);
    EXPECT_EQ(got.body, std::string(declaration) + "<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>");
}

// A depth-1 listing skips the link, but a request for the link's own path follows it: length and
// tag are those of a.txt, while the href keeps the name that was asked for.
TEST_F(PropfindTest, SymlinkIsLeftOutOfListingButDescribedOnItsOwnPath)
{
    auto listing = call("PROPFIND", "/dav", with({{"Depth", "1"}}));
    EXPECT_EQ(listing.body.find("/dav/link"), std::string::npos);

    auto own = call("PROPFIND", "/dav/link", with({{"Depth", "0"}}));
    ASSERT_EQ(own.status, 207);
    EXPECT_NE(own.body.find("<D:href>/dav/link</D:href>"), std::string::npos);
    EXPECT_NE(own.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);
    EXPECT_NE(own.body.find("<D:getetag>" + etag_of("a.txt") + "</D:getetag>"), std::string::npos);
}

TEST_F(PropfindTest, DirectoryWithoutSlashGetsContentLocation)
{
    auto got = call("PROPFIND", "/dav/sub", with({{"Depth", "0"}}));
    ASSERT_EQ(got.status, 207);
    ASSERT_TRUE(got.header("content-location"));
    EXPECT_EQ(*got.header("content-location"), "/dav/sub/");
    EXPECT_EQ(hrefs_of(got.body), std::vector<std::string>{"/dav/sub/"});
    // With the slash already in the path the name is the canonical one, so there is nothing to
    // correct and the header is left out.
    EXPECT_FALSE(call("PROPFIND", "/dav/sub/", with({{"Depth", "0"}})).header("content-location"));
}

// Properties asked for by name. The start tag declares the extra namespaces the request used, even
// if nothing in them was found, as in the owncloud case. Properties that do not exist are left out
// silently, without a 404 propstat, and if none remains the response is just its href. Those found
// keep the order of the request: executable comes before getcontentlength.
TEST_F(PropfindTest, NamedPropertiesAndTheirPrefixes)
{
    struct PropCase {
        const char* name;
        std::string target, prop;
        std::string open;      // the multistatus start tag
        std::string response;  // the whole D:response
    };
    const std::string z = " xmlns:Z=\"urn:schemas-microsoft-com:\"";
    const std::string a = " xmlns:A=\"http://apache.org/dav/props/\"";
    const std::string ok = "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    // The attribute values are hexadecimal sums: 10 for a directory, 20 for a file, and 2 more
    // when the name starts with a dot. So .git gives 10 + 2 = 12 and .env gives 20 + 2 = 22.
    const PropCase cases[] = {
        {"never present", "/dav/a.txt", "<D:displayname/>", "", "<D:response><D:href>/dav/a.txt</D:href></D:response>"},
        {"owncloud", "/dav/a.txt", "<oc:size xmlns:oc=\"http://owncloud.org/ns\"/>",
         " xmlns:oc=\"http://owncloud.org/ns\"", "<D:response><D:href>/dav/a.txt</D:href></D:response>"},
        {"nextcloud", "/dav/a.txt", "<nc:x xmlns:nc=\"http://nextcloud.org/ns\"/>", " xmlns:nc=\"http://nextcloud.org/ns\"",
         "<D:response><D:href>/dav/a.txt</D:href></D:response>"},
        {"hidden dir", "/dav/.git/", "<Z:Win32FileAttributes xmlns:Z=\"urn:schemas-microsoft-com:\"/>", z,
         "<D:response><D:href>/dav/.git/</D:href><D:propstat><D:prop><Z:Win32FileAttributes>00000012"
         "</Z:Win32FileAttributes>" + ok},
        {"hidden file", "/dav/.env", "<Z:Win32FileAttributes xmlns:Z=\"urn:schemas-microsoft-com:\"/>", z,
         "<D:response><D:href>/dav/.env</D:href><D:propstat><D:prop><Z:Win32FileAttributes>00000022"
         "</Z:Win32FileAttributes>" + ok},
        {"plain dir", "/dav/sub/", "<Z:Win32FileAttributes xmlns:Z=\"urn:schemas-microsoft-com:\"/>", z,
         "<D:response><D:href>/dav/sub/</D:href><D:propstat><D:prop><Z:Win32FileAttributes>00000010"
         "</Z:Win32FileAttributes>" + ok},
        {"executable", "/dav/run.sh", "<A:executable xmlns:A=\"http://apache.org/dav/props/\"/><D:getcontentlength/>", a,
         "<D:response><D:href>/dav/run.sh</D:href><D:propstat><D:prop><A:executable>T</A:executable>"
         "<D:getcontentlength>2</D:getcontentlength>" + ok},
        {"not executable", "/dav/a.txt", "<A:executable xmlns:A=\"http://apache.org/dav/props/\"/>", a,
         "<D:response><D:href>/dav/a.txt</D:href><D:propstat><D:prop><A:executable>F</A:executable>" + ok},
        {"directory lacks length and executable", "/dav/sub/",
         "<A:executable xmlns:A=\"http://apache.org/dav/props/\"/><D:getcontentlength/><D:resourcetype/>", a,
         "<D:response><D:href>/dav/sub/</D:href><D:propstat><D:prop><D:resourcetype><D:collection></D:collection>"
         "</D:resourcetype>" + ok},
        {"no namespace", "/dav/a.txt", "<getcontentlength xmlns=\"\"/>", "",
         "<D:response><D:href>/dav/a.txt</D:href></D:response>"},
        {"encoded href", "/dav/a%20b%26c%2B.txt", "<D:getcontentlength/>", "",
         "<D:response><D:href>/dav/a%20b%26c%2B.txt</D:href><D:propstat><D:prop>"
         "<D:getcontentlength>0</D:getcontentlength>" + ok},
    };
    // These entries are made here and not in SetUp, where additional names would upset the tests
    // that compare complete lists of hrefs.
    make_dir(".git");
    write_file(".env", "");
    write_file("run.sh", "#!");
    // Added to the existing bits, since replacing them would leave the file without read
    // permission. This bit is what turns the executable property from F to T.
    std::filesystem::permissions(at("run.sh"), std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    // The space, the ampersand and the plus must come back as %20, %26 and %2B. Encoding the
    // ampersand also keeps the href valid as XML text.
    write_file("a b&c+.txt", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = call("PROPFIND", c.target, with({{"Depth", "0"}}), propfind_body("<D:prop>" + c.prop + "</D:prop>"));
        ASSERT_EQ(got.status, 207);
        EXPECT_EQ(got.body, std::string(declaration) + "<D:multistatus xmlns:D=\"DAV:\"" + c.open + ">" + c.response +
                                "</D:multistatus>");
    }
}

// The DAV: names come first, then A, then Z, and both extra prefixes are declared. Of the Win32
// properties only the last access time is named for this client. A directory drops the two names
// that make sense for files alone, the length and executable.
TEST_F(PropfindTest, PropnameListsPresentNamesWithoutValues)
{
    auto file = call("PROPFIND", "/dav/a.txt", with({{"Depth", "0"}}), propfind_body("<D:propname/>"));
    ASSERT_EQ(file.status, 207);
    std::string open = std::string(declaration) +
                       "<D:multistatus xmlns:D=\"DAV:\" xmlns:A=\"http://apache.org/dav/props/\" "
                       "xmlns:Z=\"urn:schemas-microsoft-com:\">";
    EXPECT_EQ(file.body, open +
                             "<D:response><D:href>/dav/a.txt</D:href><D:propstat><D:prop><D:creationdate></D:creationdate>"
                             "<D:getcontentlength></D:getcontentlength><D:getcontenttype></D:getcontenttype>"
                             "<D:getetag></D:getetag><D:getlastmodified></D:getlastmodified>"
                             "<D:lockdiscovery></D:lockdiscovery><D:resourcetype></D:resourcetype>"
                             "<D:supportedlock></D:supportedlock><A:executable></A:executable>"
                             "<Z:Win32LastAccessTime></Z:Win32LastAccessTime>" +
                             std::string(ok_status) + "</D:multistatus>");
    auto dir = call("PROPFIND", "/dav/sub/", with({{"Depth", "0"}}), propfind_body("<D:propname/>"));
    EXPECT_EQ(dir.body.find("executable"), std::string::npos);
    EXPECT_EQ(dir.body.find("getcontentlength"), std::string::npos);
    EXPECT_NE(dir.body.find("<D:resourcetype></D:resourcetype>"), std::string::npos);  // names only, no collection
}

// getetag moves from its alphabetical place to the front, directly after the opening D:prop, and
// allprop must not write it a second time: the first and the last match being the same position
// proves that. oc:id has no value to show, yet its prefix is declared.
TEST_F(PropfindTest, IncludedPropertiesComeFirstAndAreNotRepeated)
{
    auto got = call("PROPFIND", "/dav/a.txt", with({{"Depth", "0"}}),
                    propfind_body("<D:include><D:getetag/><oc:id xmlns:oc=\"http://owncloud.org/ns\"/></D:include>"
                                  "<D:allprop/>"));
    ASSERT_EQ(got.status, 207);
    EXPECT_NE(got.body.find("xmlns:oc=\"http://owncloud.org/ns\">"), std::string::npos);
    EXPECT_NE(got.body.find("<D:prop><D:getetag>"), std::string::npos);
    EXPECT_EQ(got.body.find("<D:getetag>"), got.body.rfind("<D:getetag>"));
    EXPECT_NE(got.body.find("<D:creationdate>"), std::string::npos);
}

TEST_F(PropfindTest, BadBodiesAreClosing400)
{
    struct BodyCase {
        const char* name;
        std::string body;
    };
    // The target exists, so a 400 can only come from the body. The plain doctype case is otherwise
    // a valid allprop request, which shows that a DOCTYPE by itself is enough to be refused; the
    // two entity cases carry one as well. An include without allprop makes no choice and is
    // refused like an empty propfind.
    const BodyCase cases[] = {
        {"not xml", "hello"},
        {"unclosed", "<D:propfind xmlns:D=\"DAV:\"><D:allprop/>"},
        {"root in another namespace", "<propfind xmlns=\"urn:other\"><allprop/></propfind>"},
        {"root without namespace", "<propfind><allprop/></propfind>"},
        {"wrong root", "<D:propertyupdate xmlns:D=\"DAV:\"/>"},
        {"no choice", propfind_body("<D:include><D:getetag/></D:include>")},
        {"empty propfind", propfind_body("")},
        {"invalid namespace", propfind_body("<D:prop><x:a xmlns:x=\"\"/></D:prop>")},
        {"undeclared prefix", propfind_body("<D:prop><x:a/></D:prop>")},
        {"doctype", "<!DOCTYPE D:propfind><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>"},
        {"external entity",
         "<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><D:propfind xmlns:D=\"DAV:\"><D:prop>"
         "<D:x>&x;</D:x></D:prop></D:propfind>"},
        {"entity bomb",
         "<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&d;&d;&d;&d;</D:x></D:prop></D:propfind>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The final argument says whether the answer must close the connection: true for these
        // malformed bodies, false for the missing resource in the next test.
        expect_error_answer(call("PROPFIND", "/dav/a.txt", with({{"Depth", "0"}}), c.body), 400, true);
    }
}

TEST_F(PropfindTest, MissingResourceIs404KeepingTheConnection)
{
    expect_error_answer(call("PROPFIND", "/dav/missing.txt", with({{"Depth", "0"}})), 404, false);
}

// Calls PROPFIND directly so that the body source can be inspected piece by piece.
class ListingTest : public PropfindTest {
protected:
    void make_files(const std::string& dir, int count)
    {
        make_dir(dir);
        for (int i = 0; i < count; ++i) {
            std::string name = at(dir + "/file-" + std::to_string(i) + ".txt").string();
            int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
            // A failed ASSERT returns from this helper only, and the calling test goes on with
            // fewer files than it asked for.
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }

    // The body source of a depth-1 PROPFIND on `path`, which must be a directory.
    asio::awaitable<std::unique_ptr<BodySource>> listing(std::string path)
    {
        // reader, req and dav are locals of this coroutine and end with it, while the source is
        // handed to the caller. A source must therefore not refer back to them once propfind has
        // answered.
        kovo::testing::PiecesBody reader;
        Request req{"PROPFIND", "/dav" + path, with({{"Depth", "1"}}), std::nullopt, &reader};
        DavRequest dav{req, path, "", false, *store_, texts_};  // the fixture's storage outlives the source
        auto res = co_await propfind(dav);
        // EXPECT with a null result, because ASSERT expands to a plain return, which a coroutine
        // may not contain. Callers have to test the returned pointer.
        EXPECT_TRUE(res);
        auto* source = res ? std::get_if<std::unique_ptr<BodySource>>(&res->body) : nullptr;
        EXPECT_TRUE(source);
        co_return source ? std::move(*source) : nullptr;
    }
};

TEST_F(ListingTest, AbandonedListingLeavesNothingBehind)
{
    // Well above the 1024 entries of one batch, so after the first piece there is still much left
    // to read.
    make_files("some", 3000);
    kovo::testing::run([&]() -> asio::awaitable<void> {
        auto source = co_await listing("/some/");
        if (!source) co_return;
        auto first = co_await source->next();
        EXPECT_TRUE(first && !first->empty());
        // Nothing is asserted after this point. The test passes if the source can be destroyed in
        // mid-listing and run() still comes to its end.
        source.reset();  // with the next batch still being read
    }());
}

TEST_F(ListingTest, LargeListingStreamsInBoundedPieces)
{
    constexpr int count = 5000;  // a whole listing is more than twice the bound on a piece
    make_files("many", count);
    std::size_t pieces = 0, largest = 0, responses = 0;
    std::string last;
    kovo::testing::run([&]() -> asio::awaitable<void> {
        auto source = co_await listing("/many/");
        if (!source) co_return;
        for (;;) {
            auto piece = co_await source->next();
            EXPECT_TRUE(piece);
            if (!piece || piece->empty()) break;
            ++pieces;
            largest = std::max(largest, piece->size());
            // Counts the responses that start in this piece. A start tag split across two pieces
            // would be missed, so the total below also requires each tag to arrive whole.
            for (std::size_t at = piece->find("<D:response>"); at != std::string_view::npos;
                 at = piece->find("<D:response>", at + 1))
                ++responses;
            last.assign(*piece);
        }
    }());
    // One response per file and one for the directory itself, which depth 1 includes.
    EXPECT_EQ(responses, std::size_t(count) + 1);
    // 5001 entries at 1024 per batch need at least five batches, so four leaves a little room.
    EXPECT_GE(pieces, 4u);  // the body is about 3.7 MB, a piece per batch of 1024 entries at most
    EXPECT_LT(largest, 1536u * 1024);
    EXPECT_TRUE(last.ends_with("</D:multistatus>"));
}

}  // namespace
}  // namespace kovo::webdav
