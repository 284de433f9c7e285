/*
 * Stores the SSL base settings and the second proxy's settings in two singletons, each with its
 * own mutex. Both are filled from XML nodes; the base settings are handed out as copies made under
 * the lock, and the second proxy can be written back as XML. CSSLConfigStorage::UpdateData drives
 * the base update and also passes the node to the local proxy storage.
 */
#include "SSLConfigStorage.h"

#include <TvnLog.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "ConfigLock.h"
#include "ConfigText.h"
#include "XmlHandlerFactory.h"
#include "XmlNodeUtil.h"

namespace {

typedef CScopedLock<CMyMutex> Guard;
using namespace qgxml;

}  // namespace

CSSLConfigStorage* CSSLConfigStorage::Instance()
{
    static CMyMutex createLock;
    static CSSLConfigStorage* self = nullptr;
    Guard g(createLock);
    // The lock prevents double creation, and a failed allocation is tried again on the next call.
    if (self == nullptr) self = new (std::nothrow) CSSLConfigStorage();
    return self;
}

_st_SSLbaseInfo CSSLConfigStorage::SSLbaseInfoCopy()
{
    Guard g(m_mutex);
    return m_stSSLconfInfo.stSSLbaseinfo;
}

_st_SecondProxyInfo CSSLConfigStorage::SecondProxyInfoCopy()
{
    Guard g(m_mutex);
    // Comes from m_stSSLconfInfo, not from the struct that CSecondProxyConfigStorage fills.
    return m_stSSLconfInfo.stSecondProxyInfo;
}

void CSSLConfigStorage::SetAppUrl(const char* url)
{
    Guard g(m_mutex);
    qgcfg::CopyField(m_stSSLconfInfo.stSSLbaseinfo.szAppUrl, url);
}

void CSSLConfigStorage::setSSLConfUpdateFlag(bool on)
{
    Guard g(m_mutex);
    m_stSSLconfInfo.nIsUpdate = on ? 1 : 0;
}

int CSSLConfigStorage::UpdateData(_xmlNode* node)
{
    // UpdateBaseData locks m_mutex again on the same thread, so CMyMutex has to allow nested
    // locking. Holding it here keeps the flag and the new values one step for other callers.
    Guard g(m_mutex);
    m_stSSLconfInfo.nIsUpdate = 1;
    UpdateBaseData(node);
    CLocalProxyConfigStorage::Instance()->UpdateData(node);
    return 0;
}

int CSSLConfigStorage::UpdateBaseData(_xmlNode* node)
{
    Guard g(m_mutex);
    CXmlHandlerFactory* x = CXmlHandlerFactory::Instance();
    _st_SSLbaseInfo& base = m_stSSLconfInfo.stSSLbaseinfo;
    int minutes = x->GetNodeContentInt(node, 120, "PolicyTime");
    TvnWriteLog(V4LOG_INFO, "UpdateBaseData: nPolicyTime=%d", minutes);
    // Turns minutes into milliseconds: 120 becomes 7200000. The product fits a 32-bit int up to
    // 35791 minutes.
    base.nPolicyTime = minutes * 60000;
    x->GetNodePropStr(node, base.szAppUrl, "", "appUrl");
    return 0;
}

CSecondProxyConfigStorage* CSecondProxyConfigStorage::Instance()
{
    static CSecondProxyConfigStorage* self = new (std::nothrow) CSecondProxyConfigStorage();
    return self;
}

int CSecondProxyConfigStorage::UpdateData(_xmlNode* node, int bCheckUpdate)
{
    if (node == nullptr) return 0;
    Guard g(m_mutex);
    _st_SecondProxyInfo& p = m_stSecondProxyInfo;
    CXmlHandlerFactory* x = CXmlHandlerFactory::Instance();
    if (bCheckUpdate != 0) {
        // Without the attribute the earlier flag counts. It is set to 0 once an update is
        // accepted, so a checked call then needs a new nonzero Update to change anything.
        if (x->HasNodeProp(node, "Update")) p.nIsUpdate = x->GetNodePropInt(node, 0, "Update");
        if (p.nIsUpdate == 0) return 0;
    }
    p.nIsUpdate = 0;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        std::string text = Content(child);
        // An empty element keeps the stored value, as does a missing one, so an update merges into
        // the old settings and can't blank a field.
        if (text.empty()) continue;
        if (NameIs(child, "Type")) {
            p.nType = (int)strtol(text.c_str(), nullptr, 10);
        } else if (NameIs(child, "IP")) {
            qgcfg::CopyField(p.szIp, text);
        } else if (NameIs(child, "Port")) {
            p.nPort = (uint16_t)strtol(text.c_str(), nullptr, 10);
        } else if (NameIs(child, "UserName")) {
            qgcfg::CopyField(p.szUserName, text);
        } else if (NameIs(child, "Password")) {
            qgcfg::CopyField(p.szPassword, text);
        }
    }
    return 0;
}

int CSecondProxyConfigStorage::ConstructSecondProxyConfigXml(_xmlNode* parent)
{
    if (parent == nullptr) return 0;
    Guard g(m_mutex);
    const _st_SecondProxyInfo& p = m_stSecondProxyInfo;
    xmlNodePtr node = xmlNewChild(parent, nullptr, BAD_CAST "SecondProxy", nullptr);
    SetIntProp(node, "Update", p.nIsUpdate);
    AddIntChild(node, "Type", p.nType);
    // With type 0 or below only Update and Type are written; the address and login stay in memory
    // and appear again once the type is positive. The element names must match those UpdateData
    // reads.
    if (p.nType > 0) {
        AddTextChild(node, "IP", p.szIp);
        AddIntChild(node, "Port", p.nPort);
        AddTextChild(node, "UserName", p.szUserName);
        AddTextChild(node, "Password", p.szPassword);
    }
    return 0;
}
