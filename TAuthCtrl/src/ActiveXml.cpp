/*
 * Builds request documents and reads replies with libxml2. Reading is layered: TacReadActiveReply
 * parses and checks the root, TacReadReplyElement also checks the name of the first child, and
 * TacReadReplyChildren walks that element and frees the document. On success the first two hand
 * the open document to their caller, and its nodes live only until xmlFreeDoc; on failure they
 * free it themselves and leave null pointers. The field readers keep the old value when an element
 * has no text, so defaults must be set beforehand.
 */
#include "ActiveXml.h"

#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>

const char kTacActiveRoot[] = "AuthTerminalActive";

namespace {

const int kDocumentMax = 16383;

}  // namespace

int TacBuildActiveRequest(const char* wrapper, const std::vector<std::pair<const char*, std::string>>& children,
                          unsigned char* body, int* len, int room, size_t textMax)
{
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (doc == nullptr) return -1;
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST kTacActiveRoot);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return -2;
    }
    // From here on the document owns the root and all that is added below it, so freeing the
    // document frees the whole tree.
    xmlDocSetRootElement(doc, root);
    xmlNodePtr parent = wrapper != nullptr ? xmlNewChild(root, nullptr, BAD_CAST wrapper, nullptr) : root;
    for (const auto& child : children) {
        std::string text = child.second.substr(0, textMax);
        // xmlNewTextChild escapes markup characters, which xmlNewChild does not do for "&"; a Url
        // holding "a=1&b=2" therefore reaches the reader unchanged.
        if (parent != nullptr) xmlNewTextChild(parent, nullptr, BAD_CAST child.first, BAD_CAST text.c_str());
    }
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
    xmlFreeDoc(doc);
    int ret = -3;
    // The smaller limit wins: with room 16372, a document of 16380 bytes gives -3 although it is
    // within 16383.
    if (mem != nullptr && size >= 1 && size <= kDocumentMax && size <= room) {
        memcpy(body, mem, static_cast<size_t>(size));
        *len = size;
        ret = 0;
    }
    if (mem != nullptr) xmlFree(mem);
    return ret;
}

int TacReadActiveReply(const unsigned char* body, int len, bool checkRoot, xmlDocPtr* doc, xmlNodePtr* first)
{
    *doc = nullptr;
    *first = nullptr;
    // The reply comes from the local service; no network access and no
    // entity expansion all the same.
    xmlDocPtr d = body != nullptr && len > 0
                      ? xmlReadMemory(reinterpret_cast<const char*>(body), len, nullptr, nullptr,
                                      XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)
                      : nullptr;
    // A null or empty body ends here as well, reported as not XML.
    if (d == nullptr) return -1;
    xmlNodePtr root = xmlDocGetRootElement(d);
    int ret = 0;
    if (root == nullptr) {
        ret = -2;
    } else if (checkRoot && xmlStrcmp(root->name, BAD_CAST kTacActiveRoot) != 0) {
        ret = -3;
    } else if (root->children == nullptr) {
        ret = -4;
    }
    if (ret != 0) {
        xmlFreeDoc(d);
        return ret;
    }
    *doc = d;
    *first = root->children;
    return 0;
}

int TacReadReplyElement(const unsigned char* body, int len, const char* element, xmlDocPtr* doc, xmlNodePtr* node)
{
    int ret = TacReadActiveReply(body, len, true, doc, node);
    if (ret != 0) return ret;
    // Only the first child counts; the right element further on still gives -5. XML_PARSE_NOBLANKS
    // matters here, as it keeps indentation before that element from becoming the first child.
    if ((*node)->type != XML_ELEMENT_NODE || xmlStrcmp((*node)->name, BAD_CAST element) != 0) {
        xmlFreeDoc(*doc);
        *doc = nullptr;
        *node = nullptr;
        return -5;
    }
    return 0;
}

int TacReadReplyChildren(const unsigned char* body, int len, const char* element,
                         const std::function<void(xmlNodePtr child, const char* name)>& each)
{
    xmlDocPtr doc;
    xmlNodePtr node;
    int ret = TacReadReplyElement(body, len, element, &doc, &node);
    if (ret != 0) return ret;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        // Text and comment nodes are skipped. The node and its name belong to the document freed
        // below, so the callback must copy what it wants to keep.
        if (n->type == XML_ELEMENT_NODE) each(n, reinterpret_cast<const char*>(n->name));
    }
    xmlFreeDoc(doc);
    return 0;
}

void TacCopyText(const char* text, size_t textLen, char* field, size_t size)
{
    if (size == 0) return;
    // For example, 20 bytes of text into a field of 16 copies 15 and puts the NUL at index 15. A
    // size of 0 was turned away above because size - 1 would wrap around.
    size_t n = textLen < size - 1 ? textLen : size - 1;
    memcpy(field, text, n);
    field[n] = '\0';
}

void TacCopyElementText(xmlNodePtr node, char* field, size_t size)
{
    // The result is a fresh string that also includes the text of nested elements; it must be
    // released with xmlFree.
    xmlChar* text = xmlNodeGetContent(node);
    if (text == nullptr) return;
    size_t n = strlen(reinterpret_cast<const char*>(text));
    if (n > 0) TacCopyText(reinterpret_cast<const char*>(text), n, field, size);
    xmlFree(text);
}

void TacReadElementInt(xmlNodePtr node, int* value)
{
    xmlChar* text = xmlNodeGetContent(node);
    if (text == nullptr) return;
    // Text that does not start with a number, such as "abc", still writes 0; only empty text keeps
    // the old value.
    if (text[0] != '\0') *value = atoi(reinterpret_cast<const char*>(text));
    xmlFree(text);
}
