#pragma once
// Reading request XML with libxml2: no network, no DTD loading, no entity expansion, bounded depth.

#include <libxml/tree.h>

#include <memory>
#include <string_view>

namespace kovo::webdav {

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// Null when the body is not well-formed, has a namespace fault, declares a DTD or entities, or
// nests elements more than 256 deep.
XmlDoc parse_xml(std::string_view body);

// True when `node` is an element named `local` in namespace `ns` (empty ns: no namespace).
bool is_element(const xmlNode* node, std::string_view ns, std::string_view local);

// The first element child of `node`, and the next element sibling; null when there is none.
const xmlNode* first_element(const xmlNode* node);
const xmlNode* next_element(const xmlNode* node);

// The element's local name and namespace URI ("" for none).
std::string_view local_name(const xmlNode* node);
std::string_view namespace_uri(const xmlNode* node);

}  // namespace kovo::webdav
