// Stateless helpers over libxml2 element trees: walk down a path of up to
// five child names, then read or write the node's text or an attribute.
// Text is copied into fixed fields only with their size and is cut to fit;
// arrays pass their size implicitly.
#ifndef CONFIG_XMLHANDLERFACTORY_H
#define CONFIG_XMLHANDLERFACTORY_H

#include <cstddef>

// Declared here by its struct tag so that users of this header need not include libxml2.
struct _xmlNode;

// The object holds no data; callers reach it through Instance, since the constructor is private.
// Nodes passed in and returned stay part of the caller's tree and must not be freed through this
// class.
class CXmlHandlerFactory {
public:
    static CXmlHandlerFactory* Instance();

    // Returns the node at the end of the path, the starting node when p1 is empty, or null when a
    // step is missing.
    _xmlNode* GetXmlNode(_xmlNode* node, const char* p1 = nullptr, const char* p2 = nullptr,
                         const char* p3 = nullptr, const char* p4 = nullptr, const char* p5 = nullptr);
    _xmlNode* GetChildNodebyName(_xmlNode* node, const char* name);
    // First direct child with this element name whose attribute equals propValue exactly; null if
    // none does or if an argument is null.
    _xmlNode* GetChildNodebyProp(_xmlNode* node, const char* childName, const char* propName,
                                 const char* propValue);

    // Returns def when the path is missing or the text is empty.
    int GetNodeContentInt(_xmlNode* node, int def, const char* p1 = nullptr, const char* p2 = nullptr,
                          const char* p3 = nullptr, const char* p4 = nullptr, const char* p5 = nullptr);
    // Returns 0 when text was found, -1 when the path is missing and -2 when the node has no text;
    // dst receives def in both failing cases.
    int GetNodeContentStr(_xmlNode* node, char* dst, size_t dstSize, const char* def, const char* p1 = nullptr,
                          const char* p2 = nullptr, const char* p3 = nullptr, const char* p4 = nullptr,
                          const char* p5 = nullptr);
    // Chosen when dst is a real array, whose size N is deduced. A plain pointer does not match and
    // must use the overload with dstSize, so a buffer size cannot be left out by mistake.
    template <size_t N>
    int GetNodeContentStr(_xmlNode* node, char (&dst)[N], const char* def, const char* p1 = nullptr,
                          const char* p2 = nullptr, const char* p3 = nullptr, const char* p4 = nullptr,
                          const char* p5 = nullptr)
    {
        return GetNodeContentStr(node, dst, N, def, p1, p2, p3, p4, p5);
    }

    // def stands for a missing node or attribute only; an empty attribute reads as 0. Mind the
    // argument order: the attribute name comes before the path.
    int GetNodePropInt(_xmlNode* node, int def, const char* propName, const char* p1 = nullptr,
                       const char* p2 = nullptr, const char* p3 = nullptr, const char* p4 = nullptr,
                       const char* p5 = nullptr);
    // Same results as GetNodeContentStr, except that an attribute present but empty returns 0.
    int GetNodePropStr(_xmlNode* node, char* dst, size_t dstSize, const char* def, const char* propName,
                       const char* p1 = nullptr, const char* p2 = nullptr, const char* p3 = nullptr,
                       const char* p4 = nullptr, const char* p5 = nullptr);
    template <size_t N>
    int GetNodePropStr(_xmlNode* node, char (&dst)[N], const char* def, const char* propName,
                       const char* p1 = nullptr, const char* p2 = nullptr, const char* p3 = nullptr,
                       const char* p4 = nullptr, const char* p5 = nullptr)
    {
        return GetNodePropStr(node, dst, N, def, propName, p1, p2, p3, p4, p5);
    }
    // Returns 1 or 0, and 0 also when the path is missing. It tells an absent attribute from one
    // whose value equals the default.
    int HasNodeProp(_xmlNode* node, const char* propName, const char* p1 = nullptr, const char* p2 = nullptr,
                    const char* p3 = nullptr, const char* p4 = nullptr, const char* p5 = nullptr);

    int SetNodeContentInt(_xmlNode* node, int value, const char* p1 = nullptr, const char* p2 = nullptr,
                          const char* p3 = nullptr, const char* p4 = nullptr, const char* p5 = nullptr);
    // Returns -1 when the path does not exist; a null value is written as empty text.
    int SetNodeContentStr(_xmlNode* node, const char* value, const char* p1 = nullptr, const char* p2 = nullptr,
                          const char* p3 = nullptr, const char* p4 = nullptr, const char* p5 = nullptr);
    int SetNodePropInt(_xmlNode* node, int value, const char* propName, const char* p1 = nullptr,
                       const char* p2 = nullptr, const char* p3 = nullptr, const char* p4 = nullptr,
                       const char* p5 = nullptr);
    // Returns -1 for a missing path or an empty attribute name; a null value is stored as an empty
    // attribute.
    int SetNodePropStr(_xmlNode* node, const char* value, const char* propName, const char* p1 = nullptr,
                       const char* p2 = nullptr, const char* p3 = nullptr, const char* p4 = nullptr,
                       const char* p5 = nullptr);

private:
    CXmlHandlerFactory() = default;
};

#endif
