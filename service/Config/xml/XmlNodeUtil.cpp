/*
 * Wraps common libxml2 calls so that callers work with std::string and int and do not have to free
 * library strings.
 */
#include "XmlNodeUtil.h"

#include <cstdio>

namespace qgxml {

bool NameIs(xmlNodePtr node, const char* name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

std::string Content(xmlNodePtr node)
{
    xmlChar* text = xmlNodeGetContent(node);
    // The text is copied before it is freed; a null result becomes an empty string, and xmlFree
    // accepts null as free does.
    std::string s = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return s;
}

bool Prop(xmlNodePtr node, const char* name, std::string& value)
{
    xmlChar* text = xmlGetProp(node, BAD_CAST name);
    if (text == nullptr) return false;
    value = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return true;
}

void AddTextChild(xmlNodePtr parent, const char* name, const char* text)
{
    // xmlNewTextChild escapes markup in the text, so a value such as a&b is stored literally;
    // xmlNewChild would read it as an entity reference.
    xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text);
}

void AddIntChild(xmlNodePtr parent, const char* name, int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    AddTextChild(parent, name, text);
}

void SetIntProp(xmlNodePtr node, const char* name, int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    xmlSetProp(node, BAD_CAST name, BAD_CAST text);
}

}  // namespace qgxml
