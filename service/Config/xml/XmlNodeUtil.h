// Small libxml2 helpers shared by the XML settings readers and writers.
#ifndef CONFIG_XMLNODEUTIL_H
#define CONFIG_XMLNODEUTIL_H

#include <libxml/tree.h>

#include <string>

namespace qgxml {

// An element node of that name.
bool NameIs(xmlNodePtr node, const char* name);
// The node's text (empty when none).
std::string Content(xmlNodePtr node);
// An attribute's value; false when absent.
bool Prop(xmlNodePtr node, const char* name, std::string& value);
void AddTextChild(xmlNodePtr parent, const char* name, const char* text);
void AddIntChild(xmlNodePtr parent, const char* name, int value);
void SetIntProp(xmlNodePtr node, const char* name, int value);

}  // namespace qgxml

#endif
