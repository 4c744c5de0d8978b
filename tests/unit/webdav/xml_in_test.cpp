/*
 * Feeds small documents to parse_xml, where a null result means refused, and then reads an
 * accepted tree through is_element, local_name and namespace_uri. Refusal covers malformed text,
 * too deep nesting and any document type declaration, even an empty one. The last test checks that
 * a refusal also stays silent on standard error.
 */
#include "webdav/xml_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kovo::webdav {
namespace {

struct XmlCase {
    const char* name;
    std::string body;
    bool accepted;
};

// nested(2) gives <a><a></a></a>; the root counts as the first level, so the bound of 256 includes
// it.
std::string nested(int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return open + close;
}

// Each level repeats the one below ten times: 10 letters, then 100, then 1000 for &c;.
const std::string bomb =
    "<?xml version=\"1.0\"?><!DOCTYPE propfind [<!ENTITY a \"aaaaaaaaaa\">"
    "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
    "<propfind xmlns=\"DAV:\"><prop><x>&c;</x></prop></propfind>";

TEST(XmlIn, AcceptsPlainDocumentsAndRefusesDangerousOrMalformedOnes)
{
    const XmlCase cases[] = {
        {"plain", "<propfind xmlns=\"DAV:\"><allprop/></propfind>", true},
        {"declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"/>", true},
        {"depth at the bound", nested(256), true},
        {"too deep", nested(257), false},
        {"entity bomb", bomb, false},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><p>&x;</p>", false},
        {"external DTD", "<!DOCTYPE p SYSTEM \"http://127.0.0.1:9/x.dtd\"><p/>", false},
        {"empty doctype", "<!DOCTYPE p><p/>", false},
        {"undeclared prefix", "<D:propfind/>", false},
        {"empty prefix binding", "<propfind xmlns=\"DAV:\"><prop><b:x xmlns:b=\"\"/></prop></propfind>", false},
        {"not closed", "<propfind xmlns=\"DAV:\">", false},
        {"empty", "", false},
        {"text only", "hello", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_xml(c.body) != nullptr, c.accepted);
    }
}

TEST(XmlIn, MatchesElementsByNamespaceAndLocalName)
{
    // The first child undoes the default namespace and the second has the same local name under
    // another URI, so the name alone cannot tell them apart.
    auto doc = parse_xml("<D:propfind xmlns:D=\"DAV:\"><prop xmlns=\"\"/><x:prop xmlns:x=\"urn:x\"/></D:propfind>");
    ASSERT_TRUE(doc);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    EXPECT_TRUE(is_element(root, "DAV:", "propfind"));
    EXPECT_FALSE(is_element(root, "", "propfind"));
    const xmlNode* plain = xmlFirstElementChild(const_cast<xmlNode*>(root));
    EXPECT_TRUE(is_element(plain, "", "prop"));
    EXPECT_EQ(namespace_uri(plain), "");
    const xmlNode* other = xmlNextElementSibling(const_cast<xmlNode*>(plain));
    EXPECT_EQ(local_name(other), "prop");
    EXPECT_EQ(namespace_uri(other), "urn:x");
}

// libxml2 reports a failed encoding conversion outside the parser context, through a channel of its
// own per thread that prints to standard error by default; the server writes nothing per request.
TEST(XmlIn, RefusesABadEncodingWithoutPrinting)
{
    // Four bytes per character, high byte first: '<', 'a', then 0x05000000, far above the last
    // Unicode code point, 0x10FFFF. The explicit length keeps the zero bytes.
    const std::string ucs4_with_bad_char("\0\0\0<\0\0\0a\x05\0\0\0", 12);
    bool accepted = false;
    ::testing::internal::CaptureStderr();
    accepted |= parse_xml(ucs4_with_bad_char) != nullptr;
    // A new thread starts with libxml2's default error channel, so silencing just the first thread
    // would show here. The join comes before accepted is read.
    std::thread([&] { accepted |= parse_xml(ucs4_with_bad_char) != nullptr; }).join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace kovo::webdav
