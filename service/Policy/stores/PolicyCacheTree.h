// The cached copies of the last policy element each gateway sent, under a
// root "AuthTerminalPolicy", each copy marked with its gateway's id in
// "uid"; saved whole through the file cipher.
#ifndef POLICY_POLICYCACHETREE_H
#define POLICY_POLICYCACHETREE_H

#include <libxml/tree.h>

#include <string>

class CPolicyCacheTree {
public:
    // elementName: the name of the cached elements ("NetInfo", "TerminalCfg").
    explicit CPolicyCacheTree(const char* elementName) : m_name(elementName) {}
    ~CPolicyCacheTree();

    // 0; makes the root when there is none.
    int InitRootNode();
    // Takes the copy over: it replaces the element of the same uid, or is
    // appended; its "uid" is set to uid.
    void Put(const std::string& uid, xmlNodePtr copy);
    // Takes a parsed root over as the tree.
    void Adopt(xmlNodePtr root);
    xmlNodePtr Root() const { return m_root; }
    // The element of that uid, or null.
    xmlNodePtr Find(const std::string& uid) const;
    // Writes the tree to path: 0, -1 no document, -2 no tree, -3 no text,
    // -4 no cipher, -5 not opened, -6 not written. logName prefixes the logs.
    int Save(const std::string& path, const char* logName);

    CPolicyCacheTree(const CPolicyCacheTree&) = delete;
    CPolicyCacheTree& operator=(const CPolicyCacheTree&) = delete;

private:
    std::string m_name;
    xmlNodePtr m_root = nullptr;
};

#endif
