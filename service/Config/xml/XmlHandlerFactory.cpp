/*
 * Walks libxml2 element trees and reads or writes text and attributes at a path of child names.
 * The readers and writers first resolve their path through GetXmlNode, which descends one
 * GetChildNodebyName at a time, so a missing element surfaces as a null node that each caller
 * turns into its own default or error code. Strings that libxml2 allocates are copied and released
 * in Take. The integer setters format their value and pass it to the string setters. The tree
 * belongs to the caller, and no lock here covers it: the one in Instance guards only the creation
 * of the object.
 */
#include "XmlHandlerFactory.h"

#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "qg_lock.h"
#include "ConfigLock.h"
#include "ConfigText.h"

namespace {

// A null name and an empty one count the same: no name given. This is what lets the trailing path
// arguments default to null.
bool Named(const char* name)
{
    return name != nullptr && name[0] != '\0';
}

// libxml2 text as an owned string; false when the library gave none.
bool Take(xmlChar* text, std::string& out)
{
    // With no text, out keeps its earlier value, so callers start from an empty string or test the
    // result.
    if (text == nullptr) return false;
    out = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return true;
}

// Parsing is base 10 and stops at the first character that does not fit: "12px" gives 12, and text
// with no leading number gives 0, not the caller's default.
int ToInt(const std::string& text)
{
    return (int)strtol(text.c_str(), nullptr, 10);
}

}  // namespace

CXmlHandlerFactory* CXmlHandlerFactory::Instance()
{
    static CMyMutex createLock;
    static CXmlHandlerFactory* self = nullptr;
    // The lock is taken before the pointer is tested, so two first callers cannot both create the
    // object. If the allocation fails the result is null and the next call tries again.
    CScopedLock<CMyMutex> g(createLock);
    if (self == nullptr) self = new (std::nothrow) CXmlHandlerFactory();
    return self;
}

_xmlNode* CXmlHandlerFactory::GetChildNodebyName(_xmlNode* node, const char* name)
{
    // Only direct children are searched and the first match wins; text and comment nodes between
    // elements are passed over.
    if (node == nullptr || !Named(name)) return nullptr;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, BAD_CAST name) == 0) return child;
    }
    return nullptr;
}

_xmlNode* CXmlHandlerFactory::GetXmlNode(_xmlNode* node, const char* p1, const char* p2, const char* p3,
                                         const char* p4, const char* p5)
{
    const char* path[] = {p1, p2, p3, p4, p5};
    for (const char* name : path) {
        // The first missing name ends the path, so names after a gap are ignored: ("a", null, "b")
        // stops at a. With no names at all the starting node itself is returned. A child that was
        // not found leaves node null, which ends the walk with null.
        if (node == nullptr || !Named(name)) break;
        node = GetChildNodebyName(node, name);
    }
    return node;
}

_xmlNode* CXmlHandlerFactory::GetChildNodebyProp(_xmlNode* node, const char* childName, const char* propName,
                                                 const char* propValue)
{
    if (node == nullptr || !Named(propName) || !Named(propValue)) return nullptr;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || childName == nullptr ||
            xmlStrcmp(child->name, BAD_CAST childName) != 0) {
            continue;
        }
        std::string value;
        // A child without the attribute leaves value empty. It cannot match, because an empty
        // propValue was turned away above.
        Take(xmlGetProp(child, BAD_CAST propName), value);
        if (value == propValue) return child;
    }
    return nullptr;
}

int CXmlHandlerFactory::GetNodeContentInt(_xmlNode* node, int def, const char* p1, const char* p2, const char* p3,
                                          const char* p4, const char* p5)
{
    node = GetXmlNode(node, p1, p2, p3, p4, p5);
    std::string text;
    // An element that exists but holds no text also yields def, while text that is not a number
    // goes on to ToInt and yields 0.
    if (node == nullptr || !Take(xmlNodeGetContent(node), text) || text.empty()) return def;
    return ToInt(text);
}

int CXmlHandlerFactory::GetNodeContentStr(_xmlNode* node, char* dst, size_t dstSize, const char* def,
                                          const char* p1, const char* p2, const char* p3, const char* p4,
                                          const char* p5)
{
    // The default goes in first, so dst already holds it on both error returns: -1 for a missing
    // node, -2 for one without text.
    qgcfg::CopyField(dst, dstSize, def);
    node = GetXmlNode(node, p1, p2, p3, p4, p5);
    if (node == nullptr) return -1;
    std::string text;
    if (!Take(xmlNodeGetContent(node), text) || text.empty()) return -2;
    qgcfg::CopyField(dst, dstSize, text);
    return 0;
}

int CXmlHandlerFactory::GetNodePropInt(_xmlNode* node, int def, const char* propName, const char* p1,
                                       const char* p2, const char* p3, const char* p4, const char* p5)
{
    node = GetXmlNode(node, p1, p2, p3, p4, p5);
    std::string text;
    // Unlike element text, an attribute that is present but empty does not fall back to def; ToInt
    // makes it 0.
    if (node == nullptr || !Named(propName) || !Take(xmlGetProp(node, BAD_CAST propName), text)) return def;
    return ToInt(text);
}

int CXmlHandlerFactory::GetNodePropStr(_xmlNode* node, char* dst, size_t dstSize, const char* def,
                                       const char* propName, const char* p1, const char* p2, const char* p3,
                                       const char* p4, const char* p5)
{
    qgcfg::CopyField(dst, dstSize, def);
    node = GetXmlNode(node, p1, p2, p3, p4, p5);
    if (node == nullptr) return -1;
    std::string text;
    // An attribute that is present but empty counts as success and replaces the default with an
    // empty string.
    if (!Named(propName) || !Take(xmlGetProp(node, BAD_CAST propName), text)) return -2;
    qgcfg::CopyField(dst, dstSize, text);
    return 0;
}

int CXmlHandlerFactory::HasNodeProp(_xmlNode* node, const char* propName, const char* p1, const char* p2,
                                    const char* p3, const char* p4, const char* p5)
{
    node = GetXmlNode(node, p1, p2, p3, p4, p5);
    if (node == nullptr || !Named(propName)) return 0;
    return xmlHasProp(node, BAD_CAST propName) != nullptr ? 1 : 0;
}

int CXmlHandlerFactory::SetNodeContentInt(_xmlNode* node, int value, const char* p1, const char* p2,
                                          const char* p3, const char* p4, const char* p5)
{
    // The longest int, -2147483648, takes 11 characters and a terminator, so 16 bytes hold any
    // value.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return SetNodeContentStr(node, text, p1, p2, p3, p4, p5);
}

int CXmlHandlerFactory::SetNodeContentStr(_xmlNode* node, const char* value, const char* p1, const char* p2,
                                          const char* p3, const char* p4, const char* p5)
{
    node = GetXmlNode(node, p1, p2, p3, p4, p5);
    // The path must already exist; the setters do not create missing elements.
    if (node == nullptr) return -1;
    // Content is set as literal text: markup in value is escaped.
    xmlChar* escaped = xmlEncodeSpecialChars(node->doc, BAD_CAST(value != nullptr ? value : ""));
    // xmlNodeSetContent reads entity references in its input, which is why a&b must arrive as
    // a&amp;b. It also replaces whatever children the node had.
    xmlNodeSetContent(node, escaped);
    xmlFree(escaped);
    return 0;
}

int CXmlHandlerFactory::SetNodePropInt(_xmlNode* node, int value, const char* propName, const char* p1,
                                       const char* p2, const char* p3, const char* p4, const char* p5)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return SetNodePropStr(node, text, propName, p1, p2, p3, p4, p5);
}

int CXmlHandlerFactory::SetNodePropStr(_xmlNode* node, const char* value, const char* propName, const char* p1,
                                       const char* p2, const char* p3, const char* p4, const char* p5)
{
    node = GetXmlNode(node, p1, p2, p3, p4, p5);
    if (node == nullptr || !Named(propName)) return -1;
    // No escaping here: xmlSetProp takes the raw value, and libxml2 escapes it when the tree is
    // written out. An existing attribute is overwritten, an absent one added.
    xmlSetProp(node, BAD_CAST propName, BAD_CAST(value != nullptr ? value : ""));
    return 0;
}
