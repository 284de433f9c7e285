// The XML documents of the numbered commands: requests and replies under
// the root "AuthTerminalActive".
#ifndef TAUTHCTRL_ACTIVEXML_H
#define TAUTHCTRL_ACTIVEXML_H

#include <libxml/tree.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern const char kTacActiveRoot[];

// Texts of request elements are cut at this many bytes, unless the caller
// asks for the whole text.
const size_t kTacRequestTextMax = 1022;

// A request: the root with the children (name, text), each text cut at
// textMax bytes, under the element wrapper when given. 0, -1 no document, -2 no
// root, -3 serialised text missing or not 1..16383 bytes long (or larger
// than room).
int TacBuildActiveRequest(const char* wrapper, const std::vector<std::pair<const char*, std::string>>& children,
                          unsigned char* body, int* len, int room,
                          size_t textMax = kTacRequestTextMax);

// A reply document and its root's first child. 0, -1 not XML, -2 no root,
// -3 root not "AuthTerminalActive" (checked when checkRoot), -4 root
// without children. The document is freed with xmlFreeDoc.
int TacReadActiveReply(const unsigned char* body, int len, bool checkRoot, xmlDocPtr* doc, xmlNodePtr* first);

// The first child element of the root of a reply (as TacReadActiveReply),
// which must be named element (else -5); its child elements in order.
int TacReadReplyElement(const unsigned char* body, int len, const char* element, xmlDocPtr* doc, xmlNodePtr* node);

// Runs each on every child element of the reply element, in document
// order; the result of TacReadReplyElement.
int TacReadReplyChildren(const unsigned char* body, int len, const char* element,
                         const std::function<void(xmlNodePtr child, const char* name)>& each);

// Copies the element's text into a field of size bytes, cut to fit and
// NUL-ended; an element without text leaves the field as it was.
void TacCopyElementText(xmlNodePtr node, char* field, size_t size);
// The element's text read as a decimal number into *value; no text leaves it.
void TacReadElementInt(xmlNodePtr node, int* value);
// Copies text into a field of size bytes, cut to fit and NUL-ended.
void TacCopyText(const char* text, size_t textLen, char* field, size_t size);

#endif
