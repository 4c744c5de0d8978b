/*
 * Sends PROPPATCH bodies through the fixture and checks how the requested changes are judged,
 * grouped by status and echoed. The main test parses each answer back into a map from status line
 * to property names, which makes it independent of the prefixes used, and then reads the raw text
 * again for the order of the groups. The remaining tests cover the exact bytes of an acknowledged
 * change, the requests that are refused as a whole, and the URL used for a directory.
 */
#include "webdav/xml_in.hpp"

#include "dav_fixture.hpp"

#include <libxml/tree.h>

#include <algorithm>
#include <map>

namespace kovo::webdav {
namespace {

using testing::DavFixture;
using testing::expect_error_answer;

const std::string ms = "xmlns:Z=\"urn:schemas-microsoft-com:\"";

// Declares every prefix that the rows use: Z and A for the two known vendors' namespaces, and x
// for properties the server has no knowledge of.
std::string update(const std::string& instructions)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" " + ms +
           " xmlns:A=\"http://apache.org/dav/props/\" xmlns:x=\"urn:example\">" + instructions + "</D:propertyupdate>";
}

std::string set(const std::string& props) { return "<D:set><D:prop>" + props + "</D:prop></D:set>"; }
std::string remove(const std::string& props) { return "<D:remove><D:prop>" + props + "</D:prop></D:remove>"; }

// Each echoed property as "{namespace}local" under the status line of its propstat, read back with
// a namespace-aware parser so that the echoed elements must be in the namespace of the request.
std::map<std::string, std::vector<std::string>> statuses_of(const std::string& body)
{
    std::map<std::string, std::vector<std::string>> out;
    // The document owns the nodes visited below, so names and status lines are copied into strings
    // before it is released.
    XmlDoc doc = parse_xml(body);
    EXPECT_TRUE(doc) << body;
    if (!doc) return out;
    const xmlNode* response = first_element(xmlDocGetRootElement(doc.get()));
    // The first child of the response is the href, and next_element steps over it to the first
    // propstat. Without any propstat the map stays empty, as the row with an empty set expects.
    for (const xmlNode* propstat = next_element(first_element(response)); propstat; propstat = next_element(propstat)) {
        const xmlNode* prop = first_element(propstat);
        const xmlNode* status = next_element(prop);
        // Relies on each propstat having the prop first and then a status that contains text.
        std::string line = reinterpret_cast<const char*>(status->children->content);
        for (const xmlNode* element = first_element(prop); element; element = next_element(element))
            out[line].push_back("{" + std::string(namespace_uri(element)) + "}" + std::string(local_name(element)));
    }
    return out;
}

class ProppatchTest : public DavFixture {
protected:
    void SetUp() override
    {
        DavFixture::SetUp();
        write_file("a.txt", "alpha");
        make_dir("sub");
    }
};

TEST_F(ProppatchTest, JudgesEachChangeAndGroupsByStatus)
{
    using Groups = std::map<std::string, std::vector<std::string>>;
    const std::string forbidden = "HTTP/1.1 403 Forbidden", conflict = "HTTP/1.1 409 Conflict",
                      failed = "HTTP/1.1 424 Failed Dependency", ok = "HTTP/1.1 200 OK";
    const std::string z = "{urn:schemas-microsoft-com:}", a = "{http://apache.org/dav/props/}";
    struct PatchCase {
        const char* name;
        std::string instructions;
        Groups expected;
    };
    // A change is refused with 403 when the server does not allow it and with 409 when its value
    // is unusable. Any refusal turns the changes that would have passed into 424, so 200 appears
    // only when nothing was refused. In the row with three statuses, getetag gives 403, the empty
    // creation time 409, and x:y, not at fault itself, 424. The language list passes the value
    // check despite its spaces and so gets 403 where "english" gets 409.
    const PatchCase cases[] = {
        {"win32 time acknowledged", set("<Z:Win32LastModifiedTime>Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastModifiedTime>"),
         {{ok, {z + "Win32LastModifiedTime"}}}},
        {"all four win32 properties",
         set("<Z:Win32CreationTime>x</Z:Win32CreationTime><Z:Win32LastAccessTime>x</Z:Win32LastAccessTime>"
             "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"),
         {{ok, {z + "Win32CreationTime", z + "Win32LastAccessTime", z + "Win32FileAttributes"}}}},
        {"refusal fails the rest",
         set("<Z:Win32LastModifiedTime>x</Z:Win32LastModifiedTime><D:displayname>n</D:displayname>"),
         {{forbidden, {"{DAV:}displayname"}}, {failed, {z + "Win32LastModifiedTime"}}}},
        {"win32 without text", set("<Z:Win32LastModifiedTime></Z:Win32LastModifiedTime>"),
         {{conflict, {z + "Win32LastModifiedTime"}}}},
        {"win32 with child element", set("<Z:Win32FileAttributes><x:y/></Z:Win32FileAttributes>"),
         {{conflict, {z + "Win32FileAttributes"}}}},
        {"other microsoft property", set("<Z:Win32Other>x</Z:Win32Other>"), {{forbidden, {z + "Win32Other"}}}},
        {"language list", set("<D:getcontentlanguage> en , de-DE,pt-BR </D:getcontentlanguage>"),
         {{forbidden, {"{DAV:}getcontentlanguage"}}}},
        {"bad language", set("<D:getcontentlanguage>english</D:getcontentlanguage>"),
         {{conflict, {"{DAV:}getcontentlanguage"}}}},
        {"empty language tag", set("<D:getcontentlanguage>en,</D:getcontentlanguage>"),
         {{conflict, {"{DAV:}getcontentlanguage"}}}},
        {"displayname without text", set("<D:displayname/>"), {{conflict, {"{DAV:}displayname"}}}},
        {"getlastmodified with text", set("<D:getlastmodified>x</D:getlastmodified>"),
         {{forbidden, {"{DAV:}getlastmodified"}}}},
        {"other DAV property", set("<D:getetag>\"x\"</D:getetag>"), {{forbidden, {"{DAV:}getetag"}}}},
        {"executable", set("<A:executable>T</A:executable>"), {{forbidden, {a + "executable"}}}},
        {"executable without text", set("<A:executable/>"), {{conflict, {a + "executable"}}}},
        {"other apache property", set("<A:other>x</A:other>"), {{forbidden, {a + "other"}}}},
        {"remove known", remove("<D:displayname/><Z:Win32LastModifiedTime/>"),
         {{forbidden, {"{DAV:}displayname", z + "Win32LastModifiedTime"}}}},
        {"dead change fails with a refusal",
         set("<x:color>red</x:color><D:displayname>n</D:displayname>") + remove("<plain xmlns=\"\"/>"),
         {{forbidden, {"{DAV:}displayname"}}, {failed, {"{urn:example}color", "{}plain"}}}},
        {"three statuses ascend", set("<D:getetag>x</D:getetag><Z:Win32CreationTime/><x:y>1</x:y>"),
         {{forbidden, {"{DAV:}getetag"}}, {conflict, {z + "Win32CreationTime"}}, {failed, {"{urn:example}y"}}}},
        {"nothing to change", "<D:set/>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = call("PROPPATCH", "/dav/a.txt", {}, update(c.instructions));
        // Refused changes do not alter the overall status: the answer is 207, and the verdicts are
        // inside the body.
        ASSERT_EQ(got.status, 207) << got.body;
        EXPECT_EQ(*got.header("content-type"), "application/xml; charset=utf-8");
        EXPECT_EQ(statuses_of(got.body), c.expected) << got.body;
        std::vector<std::string> codes;  // in body order, which must ascend
        // The text searched for is 9 characters long, so the three digits of the code start at
        // that offset.
        for (std::size_t at = got.body.find("HTTP/1.1 "); at != std::string::npos; at = got.body.find("HTTP/1.1 ", at + 1))
            codes.push_back(got.body.substr(at + 9, 3));
        EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
        // The map merges groups with the same status line, so only this count reveals a status
        // that was written in two separate propstats.
        EXPECT_EQ(codes.size(), c.expected.size());
    }
}

TEST_F(ProppatchTest, AcknowledgedWin32TimeIsExactAndChangesNothing)
{
    // Taken before the request so that the acknowledged date of 2020 can be shown not to reach the
    // file.
    auto before = stat_of("a.txt");
    auto got = call("PROPPATCH", "/dav/a.txt", {},
                    update(set("<Z:Win32LastModifiedTime>Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastModifiedTime>")));
    // The echoed element declares its namespace itself, without the Z prefix of the request, and
    // comes back without its value.
    EXPECT_EQ(got.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
              "<D:href>/dav/a.txt</D:href><D:propstat><D:prop><Win32LastModifiedTime "
              "xmlns=\"urn:schemas-microsoft-com:\"></Win32LastModifiedTime></D:prop>"
              "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
    auto after = stat_of("a.txt");
    EXPECT_EQ(after.stx_mtime.tv_sec, before.stx_mtime.tv_sec);
    // Comparing nanoseconds too catches a file that was written again within the same second.
    EXPECT_EQ(after.stx_mtime.tv_nsec, before.stx_mtime.tv_nsec);
}

TEST_F(ProppatchTest, DeadPropertiesAloneAreClosing501)
{
    // The third body also holds a Win32 time that would be acknowledged alone, yet the whole
    // request is refused. With a refused property beside it, as in the table above, a dead
    // property gets 424 inside a 207 instead.
    for (const std::string& instructions :
         {set("<x:color>red</x:color>"), remove("<x:color/>"),
          set("<x:color>red</x:color><Z:Win32LastModifiedTime>x</Z:Win32LastModifiedTime>")}) {
        SCOPED_TRACE(instructions);
        expect_error_answer(call("PROPPATCH", "/dav/a.txt", {}, update(instructions)), 501, true);
    }
}

TEST_F(ProppatchTest, RefusalsBeforeJudging)
{
    struct RefusalCase {
        const char* name;
        std::string target;
        Headers headers;
        std::string body;
        int status;
        bool closing;
    };
    Headers stale;
    stale.add("If-Match", "\"not-the-tag\"");
    Headers current;
    // The quotes are added here because etag_of returns the bare tag, while If-Match takes it
    // quoted.
    current.add("If-Match", "\"" + etag_of("a.txt") + "\"");
    const std::string good = update(set("<D:displayname>n</D:displayname>"));
    // Problems with the resource or its tag keep the connection, while an unusable body closes it.
    // An empty body is an error here, although PROPFIND takes it as allprop.
    const RefusalCase cases[] = {
        {"missing", "/dav/missing.txt", {}, good, 404, false},
        {"stale if-match", "/dav/a.txt", stale, good, 412, false},
        {"malformed", "/dav/a.txt", {}, "<D:propertyupdate xmlns:D=\"DAV:\">", 400, true},
        {"empty body", "/dav/a.txt", {}, "", 400, true},
        {"wrong root", "/dav/a.txt", {}, "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", 400, true},
        {"entity", "/dav/a.txt", {},
         "<!DOCTYPE u [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
         "<D:displayname>&e;</D:displayname></D:prop></D:set></D:propertyupdate>",
         400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error_answer(call("PROPPATCH", c.target, c.headers, c.body), c.status, c.closing);
    }
    // Sends the same body with the matching tag, which proves that the 412 above came from the
    // stale tag alone.
    EXPECT_EQ(call("PROPPATCH", "/dav/a.txt", current, good).status, 207);
}

TEST_F(ProppatchTest, DirectoryWithoutSlashIsAnsweredUnderItsCollectionUrl)
{
    // The change itself is refused, but the answer is still a 207, so its href and headers can be
    // checked.
    auto got = call("PROPPATCH", "/dav/sub", {}, update(set("<D:displayname>n</D:displayname>")));
    ASSERT_EQ(got.status, 207);
    ASSERT_TRUE(got.header("content-location"));
    EXPECT_EQ(*got.header("content-location"), "/dav/sub/");
    EXPECT_NE(got.body.find("<D:href>/dav/sub/</D:href>"), std::string::npos);
    EXPECT_NE(got.body.find("<D:displayname></D:displayname>"), std::string::npos);
    EXPECT_EQ(got.body.find("xmlns:Z"), std::string::npos);  // PROPPATCH declares D only
}

}  // namespace
}  // namespace kovo::webdav
