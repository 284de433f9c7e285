/*
 * Keeps a list of capture rules under one mutex, filled from XML or from policies, and turns it
 * into lines of the net-capture file. UpdateData and Update replace the list, while
 * AutoBuildSPIRule adds to it and is the path here that fills the IPv6 fields. WriteSpiFile
 * empties the file and then writes the list, with the current SOCKS port in each rule line. The
 * First and Next getters share one cursor, which has to be marked invalid whenever the list is
 * cleared.
 */
#include "SPIRulesConfigStorage.h"

#include <TvnLog.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ConfigHooks.h"
#include "ConfigLock.h"
#include "ConfigText.h"
#include "LocalProxyConfigStorage.h"
#include "NetCatch.h"
#include "../../Policy/SSLPolicy.h"
#include "XmlNodeUtil.h"

namespace {

typedef CScopedLock<CMyMutex> Guard;
using namespace qgxml;

// Text without a number gives 0. Only the low 16 bits are kept, so 70000 becomes 4464.
uint16_t Port(const std::string& text)
{
    return (uint16_t)strtol(text.c_str(), nullptr, 10);
}

_st_SPIRulesItemInfo EmptyRule()
{
    _st_SPIRulesItemInfo r;
    // Zeroed char arrays are empty, terminated strings, so fields that no tag fills can still go
    // through strcmp and the empty checks. This needs the struct to stay plain data: a std::string
    // member would be broken by memset.
    memset(&r, 0, sizeof(r));
    return r;
}

}  // namespace

CSPIRulesConfigStorage* CSPIRulesConfigStorage::Instance()
{
    static CSPIRulesConfigStorage* self = new (std::nothrow) CSPIRulesConfigStorage();
    return self;
}

int CSPIRulesConfigStorage::UpdateData(_xmlNode* node, int checkUpdate)
{
    if (node == nullptr) return 0;
    Guard g(m_mutex);
    std::string update;
    if (checkUpdate != 0) {
        // Without an Update attribute the stored flag decides. An accepted update resets it to 0,
        // so a later checked call lacking the attribute leaves the list alone.
        if (Prop(node, "Update", update)) m_stSPIRulesInfo.nIsUpdate = (int32_t)strtol(update.c_str(), nullptr, 10);
        if (m_stSPIRulesInfo.nIsUpdate == 0) return 0;
    }
    m_stSPIRulesInfo.nIsUpdate = 0;
    m_stSPIRulesInfo.listRulesInfo.clear();
    // clear() invalidates iterators into the list, so the shared cursor must not be advanced after
    // it.
    m_itValid = false;
    for (xmlNodePtr item = node->children; item != nullptr; item = item->next) {
        if (!NameIs(item, "Item")) continue;
        _st_SPIRulesItemInfo r = EmptyRule();
        bool any = false;
        for (xmlNodePtr child = item->children; child != nullptr; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            std::string text = Content(child);
            if (NameIs(child, "NetAddr")) {
                qgcfg::CopyField(r.szIp, text);
            } else if (NameIs(child, "NetMask")) {
                qgcfg::CopyField(r.szMask, text);
            } else if (NameIs(child, "StartPort")) {
                r.nStartPort = Port(text);
            } else if (NameIs(child, "EndPort")) {
                r.nEndPort = Port(text);
            } else {
                // Skips the line that sets any, so unknown tags can't keep an Item alive. An Item
                // whose known fields are all empty is dropped.
                continue;
            }
            any = any || !text.empty();
        }
        if (any) m_stSPIRulesInfo.listRulesInfo.push_back(r);
    }
    return 0;
}

// Reads attributes instead of child elements and has no update check. The list is cleared before
// the null test, so a null node empties it, whereas UpdateData leaves it untouched; a SPIRule
// without attributes is still added.
int CSPIRulesConfigStorage::Update(_xmlNode* node)
{
    Guard g(m_mutex);
    m_stSPIRulesInfo.listRulesInfo.clear();
    m_itValid = false;
    if (node == nullptr) return 0;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (!NameIs(child, "SPIRule")) continue;
        _st_SPIRulesItemInfo r = EmptyRule();
        std::string value;
        if (Prop(child, "NetAddr", value)) qgcfg::CopyField(r.szIp, value);
        if (Prop(child, "NetMask", value)) qgcfg::CopyField(r.szMask, value);
        if (Prop(child, "StartPort", value)) r.nStartPort = Port(value);
        if (Prop(child, "EndPort", value)) r.nEndPort = Port(value);
        m_stSPIRulesInfo.listRulesInfo.push_back(r);
    }
    return 0;
}

int CSPIRulesConfigStorage::ConstructSPIRulesConfigXml(_xmlNode* parent)
{
    if (parent == nullptr) return 0;
    Guard g(m_mutex);
    xmlNodePtr rules = xmlNewChild(parent, nullptr, BAD_CAST "SPIRules", nullptr);
    SetIntProp(rules, "Update", m_stSPIRulesInfo.nIsUpdate);
    for (const _st_SPIRulesItemInfo& r : m_stSPIRulesInfo.listRulesInfo) {
        xmlNodePtr item = xmlNewChild(rules, nullptr, BAD_CAST "Item", nullptr);
        AddTextChild(item, "NetAddr", r.szIp);
        AddTextChild(item, "NetMask", r.szMask);
        AddIntChild(item, "StartPort", r.nStartPort);
        AddIntChild(item, "EndPort", r.nEndPort);
    }
    return 0;
}

void CSPIRulesConfigStorage::AutoBuildSPIRule(const SSLPolicy* policy)
{
    if (policy == nullptr) return;
    _st_SPIRulesItemInfo r = EmptyRule();
    // strnlen stops at the array size, so a policy field filled to its last byte without a
    // terminator is not read past its end.
    qgcfg::CopyField(r.szIp, sizeof(r.szIp), std::string(policy->AppIp, strnlen(policy->AppIp, sizeof(policy->AppIp))));
    qgcfg::CopyField(r.szMask, sizeof(r.szMask), std::string(policy->Mask, strnlen(policy->Mask, sizeof(policy->Mask))));
    qgcfg::CopyField(r.szIpV6, sizeof(r.szIpV6),
                     std::string(policy->AppIpV6, strnlen(policy->AppIpV6, sizeof(policy->AppIpV6))));
    r.nMaskIPv6Len = policy->nMaskIPv6Len;
    r.nStartPort = policy->AppStartPort;
    r.nEndPort = policy->AppEndPort;
    Guard g(m_mutex);
    // A rule is a duplicate only if all six fields match; the same address with another port range
    // is added. Appending to a std::list keeps iterators valid, so the cursor needs no reset here.
    for (const _st_SPIRulesItemInfo& s : m_stSPIRulesInfo.listRulesInfo) {
        if (strcmp(s.szIp, r.szIp) == 0 && strcmp(s.szMask, r.szMask) == 0 && strcmp(s.szIpV6, r.szIpV6) == 0 &&
            s.nMaskIPv6Len == r.nMaskIPv6Len && s.nStartPort == r.nStartPort && s.nEndPort == r.nEndPort) {
            return;
        }
    }
    m_stSPIRulesInfo.listRulesInfo.push_back(r);
}

void CSPIRulesConfigStorage::ClearList()
{
    Guard g(m_mutex);
    m_stSPIRulesInfo.listRulesInfo.clear();
    m_itValid = false;
}

_st_SPIRulesItemInfo* CSPIRulesConfigStorage::GetFirstSPIRulesItemInfo()
{
    Guard g(m_mutex);
    m_it = m_stSPIRulesInfo.listRulesInfo.begin();
    m_itValid = m_it != m_stSPIRulesInfo.listRulesInfo.end();
    // The lock covers this step only. The pointer refers to the list's own element and lasts until
    // UpdateData, Update or ClearList clears the list.
    return m_itValid ? &*m_it : nullptr;
}

_st_SPIRulesItemInfo* CSPIRulesConfigStorage::GetNextSPIRulesItemInfo()
{
    Guard g(m_mutex);
    // The flag must be tested before the increment: after a clear or at the end, m_it may not be
    // advanced.
    if (!m_itValid || ++m_it == m_stSPIRulesInfo.listRulesInfo.end()) {
        m_itValid = false;
        return nullptr;
    }
    return &*m_it;
}

void CSPIRulesConfigStorage::WriteSpiNetCatchFile()
{
    Guard g(m_mutex);
    CNetCatch file;
    // Locks are taken in the order m_mutex, the file lock inside OpenFile, then the proxy
    // storage's mutex in SocksPort. A thread with an open batch must not call into this class, or
    // the two could wait for each other.
    if (file.OpenFile() == 0) {
        TvnWriteLog(V4LOG_ERROR, "open socks.cfg failed");
        return;
    }
    int socksPort = CLocalProxyConfigStorage::Instance()->SocksPort();
    file.InsertExclude("");
    for (_st_SPIRulesItemInfo& r : m_stSPIRulesInfo.listRulesInfo) {
        if (r.szIp[0] != '\0' && r.szMask[0] != '\0') {
            file.InsertruleItem(r.szIp, r.szMask, r.nStartPort, r.nEndPort, socksPort, false);
        }
        // Independent of the IPv4 test, so a rule with both addresses gives two lines. The length
        // is passed as text, 64 as "64"; a uint16_t has at most 5 digits, which fits prefix.
        if (r.szIpV6[0] != '\0' && r.nMaskIPv6Len != 0) {
            char prefix[8];
            snprintf(prefix, sizeof(prefix), "%u", r.nMaskIPv6Len);
            file.InsertruleItem(r.szIpV6, prefix, r.nStartPort, r.nEndPort, socksPort, true);
        }
    }
    file.CloseFile();
}

void CSPIRulesConfigStorage::WriteSpiFile()
{
    // Needed because OpenFile carries the old content over: without the clear, each call would
    // append the whole list again.
    CNetCatch::Instance()->ClearAllItem();
    WriteSpiNetCatchFile();
}

int netcapd_update_policy()
{
    // The hook is optional; the result is 0 whether or not it is set.
    if (ConfigHooks().natUpdatePolicy) ConfigHooks().natUpdatePolicy();
    return 0;
}
