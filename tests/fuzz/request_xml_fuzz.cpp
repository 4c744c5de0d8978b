// Request XML: the parser alone, then the same body as PROPFIND, PROPPATCH and LOCK through the endpoint
// on a scratch directory. Whatever comes in, a multistatus or lock answer must be well-formed XML.

#include "webdav/endpoint.hpp"
#include "webdav/xml_in.hpp"

#include "fuzz_support.hpp"

namespace {

using namespace kovo;
using kovo::fuzzing::require;

// Visits every element the way the methods do, so a broken tree shows here first.
std::size_t count_elements(const xmlNode* node)
{
    std::size_t count = 1;
    (void)webdav::local_name(node);
    (void)webdav::namespace_uri(node);
    (void)webdav::is_element(node, "DAV:", "prop");
    for (const xmlNode* child = webdav::first_element(node); child; child = webdav::next_element(child))
        count += count_elements(child);
    return count;
}

struct Call {
    std::string_view method, target, depth;
};

constexpr Call calls[] = {
    {"PROPFIND", "/dav/", "1"},
    {"PROPFIND", "/dav/a.txt", "0"},
    {"PROPPATCH", "/dav/a.txt", ""},
    {"LOCK", "/dav/a.txt", "0"},
};

void check_answer(const Call& call, std::string_view body)
{
    static const auto endpoint = std::make_shared<webdav::Endpoint>(std::make_shared<const storage::Storage>(fuzzing::scratch_dir()));
    static const Handler handler = [](Request& req) { return kovo::testing::answered(endpoint->handle(req)); };
    Headers headers;
    if (!call.depth.empty()) headers.add("Depth", std::string(call.depth));
    headers.add("Content-Type", "application/xml");
    std::vector<std::string> pieces;
    if (!body.empty()) pieces.emplace_back(body);
    auto got = kovo::testing::call(handler, std::string(call.method), std::string(call.target), std::move(headers),
                                   std::move(pieces));
    require(got.status >= 200 && got.status < 600, "a status");
    if (got.status == 207 || (got.status == 200 && !got.body.empty()))
        require(webdav::parse_xml(got.body) != nullptr, "the answer is well-formed XML");
    if (got.status >= 400) require(got.body.empty(), "error answers are empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body = fuzzing::as_text(data, size);
    if (auto doc = webdav::parse_xml(body)) {
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        require(root != nullptr, "a parsed document has a root");
        count_elements(root);
    }
    for (const auto& call : calls) check_answer(call, body);
    return 0;
}
