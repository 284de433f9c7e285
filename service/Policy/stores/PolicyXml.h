// Reading the gateway's policy documents: attributes, decimal numbers as
// the gateway writes them, texts cut to a record's field.
#ifndef POLICY_POLICYXML_H
#define POLICY_POLICYXML_H

#include <libxml/tree.h>
#include <stddef.h>

#include <string>

namespace policyxml {

bool IsElement(xmlNodePtr node, const char* name);
// The attribute's text; false (out untouched) when absent.
bool Attr(xmlNodePtr node, const char* name, std::string* out);
// The attribute as a base-10 number (no digits: 0); false when absent.
bool Num(xmlNodePtr node, const char* name, long* out);
// Copies at most size - 1 bytes and terminates.
void Copy(char* dst, size_t size, const std::string& text);
template <size_t N>
void Copy(char (&dst)[N], const std::string& text)
{
    Copy(dst, N, text);
}
// Parses a body of len bytes; null when it is no well-formed XML.
xmlDocPtr Parse(const char* text, int len);

// A gateway's document, parsed and freed with the object: the steps every
// store takes before it reads its elements.
class CXmlDoc {
public:
    CXmlDoc() = default;
    CXmlDoc(const CXmlDoc&) = delete;
    CXmlDoc& operator=(const CXmlDoc&) = delete;
    ~CXmlDoc();
    // 0 with a root element; -1 no body, -2 no well-formed XML, -3 no root.
    int Open(const char* text, int len);
    xmlNodePtr Root() const { return m_root; }

private:
    xmlDocPtr m_doc = nullptr;
    xmlNodePtr m_root = nullptr;
};

}  // namespace policyxml

#endif
