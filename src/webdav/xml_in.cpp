// Request XML: parsed without network, DTDs or entities, and with bounded nesting. A request body
// never needs a document type, so any DTD stops the parse before its declarations are read.

#include "webdav/xml_in.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>

namespace kovo::webdav {

namespace {

constexpr int max_depth = 256;

struct ParseState {
    bool refused = false;
};

ParseState& state_of(void* ctx)
{
    return *static_cast<ParseState*>(static_cast<xmlParserCtxt*>(ctx)->_private);
}

void refuse_and_stop(void* ctx)
{
    state_of(ctx).refused = true;
    xmlStopParser(static_cast<xmlParserCtxt*>(ctx));
}

void on_subset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    refuse_and_stop(ctx);
}

void on_entity(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*)
{
    refuse_and_stop(ctx);
}

// libxml2 reports namespace faults (an empty or invalid xmlns binding, an undeclared prefix) as
// errors or warnings while still calling the document well-formed; for us they are malformed.
void on_error(void* ctx, xmlError* error)
{
    if (error->level >= XML_ERR_ERROR || error->domain == XML_FROM_NAMESPACE) state_of(ctx).refused = true;
}

// Faults found without a parser context (a failed encoding conversion) go to libxml2's generic channel,
// which prints to standard error; the server writes nothing per request. The channel is per thread.
void ignore_message(void*, const char*, ...) {}

void quiet_this_thread()
{
    thread_local const bool quiet = (xmlSetGenericErrorFunc(nullptr, ignore_message), true);
    (void)quiet;
}

bool within_depth(const xmlNode* node, int depth)
{
    if (depth > max_depth) return false;
    for (const xmlNode* child = node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && !within_depth(child, depth + 1)) return false;
    return true;
}

void init_once()
{
    static const bool ready = (xmlInitParser(), true);
    (void)ready;
}

}  // namespace

XmlDoc parse_xml(std::string_view body)
{
    init_once();
    quiet_this_thread();
    if (body.size() > INT_MAX) return nullptr;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!ctxt) return nullptr;
    ParseState state;
    ctxt->_private = &state;
    ctxt->sax->internalSubset = on_subset;
    ctxt->sax->externalSubset = on_subset;
    ctxt->sax->entityDecl = on_entity;
    ctxt->sax->serror = on_error;
    XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                 XML_PARSE_NONET));
    if (!doc || state.refused || !ctxt->wellFormed || !ctxt->nsWellFormed) return nullptr;
    if (doc->intSubset || doc->extSubset) return nullptr;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !within_depth(root, 1)) return nullptr;
    return doc;
}

const xmlNode* first_element(const xmlNode* node)
{
    const xmlNode* child = node ? node->children : nullptr;
    while (child && child->type != XML_ELEMENT_NODE) child = child->next;
    return child;
}

const xmlNode* next_element(const xmlNode* node)
{
    const xmlNode* sibling = node->next;
    while (sibling && sibling->type != XML_ELEMENT_NODE) sibling = sibling->next;
    return sibling;
}

std::string_view local_name(const xmlNode* node)
{
    return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

std::string_view namespace_uri(const xmlNode* node)
{
    return node->ns && node->ns->href ? reinterpret_cast<const char*>(node->ns->href) : "";
}

bool is_element(const xmlNode* node, std::string_view ns, std::string_view local)
{
    return node && node->type == XML_ELEMENT_NODE && local_name(node) == local && namespace_uri(node) == ns;
}

}  // namespace kovo::webdav
