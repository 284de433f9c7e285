/*
 * Keeps one libxml2 tree, outside any document, with a copy of each gateway's last policy element.
 * Put and Adopt take ownership of the nodes given to them, and Save writes a duplicate of the
 * whole tree through the cipher. There is no lock here, so callers must serialize their calls, and
 * a node from Find lasts until a Put or Adopt replaces it.
 */
#include "PolicyCacheTree.h"

#include <TvnLog.h>

#include <new>

#include "PolicyXml.h"
#include "TvnFileCipher.h"

CPolicyCacheTree::~CPolicyCacheTree()
{
    if (m_root) xmlFreeNode(m_root);
}

// Returns 0 even if the allocation failed, which is why Put tests m_root again.
int CPolicyCacheTree::InitRootNode()
{
    if (m_root == nullptr) m_root = xmlNewNode(nullptr, BAD_CAST "AuthTerminalPolicy");
    return 0;
}

void CPolicyCacheTree::Put(const std::string& uid, xmlNodePtr copy)
{
    if (copy == nullptr) return;
    InitRootNode();
    if (m_root == nullptr) {
        xmlFreeNode(copy);
        return;
    }
    // Overwrites any uid the gateway sent itself, so the element is filed under the id the caller
    // gave.
    xmlSetProp(copy, BAD_CAST "uid", BAD_CAST uid.c_str());
    for (xmlNodePtr child = m_root->children; child; child = child->next) {
        std::string have;
        if (!policyxml::IsElement(child, m_name.c_str()) || !policyxml::Attr(child, "uid", &have)) continue;
        // An empty uid matches nothing here, so such a copy is appended.
        if (have.empty() || have != uid) continue;
        // xmlReplaceNode unlinks the old element without freeing it. The loop must end afterwards,
        // because child is gone.
        xmlReplaceNode(child, copy);
        xmlFreeNode(child);
        return;
    }
    xmlAddChild(m_root, copy);
}

xmlNodePtr CPolicyCacheTree::Find(const std::string& uid) const
{
    for (xmlNodePtr child = m_root ? m_root->children : nullptr; child; child = child->next) {
        std::string have;
        if (policyxml::IsElement(child, m_name.c_str()) && policyxml::Attr(child, "uid", &have) && have == uid) {
            return child;
        }
    }
    return nullptr;
}

// Frees the former tree, so root must not be part of it. Null leaves the tree empty.
void CPolicyCacheTree::Adopt(xmlNodePtr root)
{
    if (m_root) xmlFreeNode(m_root);
    m_root = root;
}

int CPolicyCacheTree::Save(const std::string& path, const char* logName)
{
    TvnWriteLog(V4LOG_INFO, "%s begin", logName);
    int ret = 0;
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    // The document frees its root along with itself, so it gets a duplicate and m_root survives
    // the save.
    xmlNodePtr copy = m_root ? xmlCopyNode(m_root, 1) : nullptr;
    xmlChar* text = nullptr;
    int size = 0;
    if (doc == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s:xmlNewDoc failed!", logName);
        ret = -1;
    } else if (copy == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s:xmlCopyNodeList failed!", logName);
        ret = -2;
    } else {
        xmlDocSetRootElement(doc, copy);
        // The document owns the copy now; clearing the pointer prevents a second free below.
        copy = nullptr;
        xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
        if (text == nullptr || size <= 0) {
            TvnWriteLog(V4LOG_ERROR, "%s:xmlDocDumpMemoryEnc failed!", logName);
            ret = -3;
        }
    }
    if (ret == 0) {
        // Opened for writing after the text exists, so a failed dump leaves the earlier cache file
        // untouched.
        CTvnFileCipher* file = new (std::nothrow) CTvnFileCipher();
        if (file == nullptr) ret = -4;
        else if (file->Open(path.c_str(), "wb") != 0) ret = -5;
        else if (file->Write(text, size) < 0 || file->Close() != 0) ret = -6;
        delete file;
    }
    if (copy) xmlFreeNode(copy);
    if (text) xmlFree(text);
    if (doc) xmlFreeDoc(doc);
    TvnWriteLog(V4LOG_INFO, "%s end,nRet = %d", logName, ret);
    return ret;
}
