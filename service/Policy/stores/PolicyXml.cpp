/*
 * Small libxml2 helpers: element tests, attribute reading, bounded copying, and CXmlDoc, which
 * owns a parsed document. Nodes taken from a CXmlDoc die with it, so anything kept longer must be
 * copied.
 */
#include "PolicyXml.h"

#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>

namespace policyxml {

bool IsElement(xmlNodePtr node, const char* name)
{
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// An attribute that is present but empty counts as found. When it is absent, out keeps its value.
bool Attr(xmlNodePtr node, const char* name, std::string* out)
{
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    if (v == nullptr) return false;
    *out = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return true;
}

// True means present, not numeric: "80x" gives 80, and "x" gives 0.
bool Num(xmlNodePtr node, const char* name, long* out)
{
    std::string text;
    if (!Attr(node, name, &text)) return false;
    *out = strtol(text.c_str(), nullptr, 10);
    return true;
}

void Copy(char* dst, size_t size, const std::string& text)
{
    if (size == 0) return;
    // One byte is kept for the terminator: size 4 turns "abcdef" into "abc".
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

xmlDocPtr Parse(const char* text, int len)
{
    // No network, no entity expansion: the body comes from a gateway.
    return xmlReadMemory(text, len, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

CXmlDoc::~CXmlDoc()
{
    if (m_doc) xmlFreeDoc(m_doc);
}

int CXmlDoc::Open(const char* text, int len)
{
    if (text == nullptr || len <= 0) return -1;
    // A second Open keeps the first document and ignores the new text.
    if (m_doc == nullptr) m_doc = Parse(text, len);
    if (m_doc == nullptr) return -2;
    m_root = xmlDocGetRootElement(m_doc);
    return m_root == nullptr ? -3 : 0;
}

}  // namespace policyxml
