/*
 * Reads the virtual interface's address settings from XML and keeps the last accepted set as one
 * record. ParseVnicDocument works on a local copy and hands it over only when every text fits;
 * Update then stores it under the lock and, if asked, writes the document to the cache file.
 * LoadVNICCfgPolicy sends the cached document down the same path, so it meets the same checks.
 */
#include "VNICCfgPolicy.h"

#include <TvnLog.h>

#include <cstring>

#include "AuthClientService.h"
#include "PolicyXml.h"

namespace {
const char kVnicCacheName[] = "vniccfg.xml";

// Copies an attribute into a fixed field; false when it does not fit (an
// address cut short would be another, valid-looking address).
template <size_t N>
bool TakeText(xmlNodePtr n, const char* name, char (&field)[N])
{
    std::string v;
    if (!policyxml::Attr(n, name, &v)) return true;
    // One byte is left for the closing zero: a field of 16 takes at most 15 characters.
    if (v.size() >= N) return false;
    policyxml::Copy(field, v);
    return true;
}
}  // namespace

int ParseVnicDocument(const char* doc, int len, VirtualNetInterfaceCardInfo* vnic)
{
    if (vnic == nullptr) return -1;
    policyxml::CXmlDoc x;
    int ret = x.Open(doc, len);
    if (ret != 0) return ret;
    xmlNodePtr root = x.Root();
    VirtualNetInterfaceCardInfo out;
    bool fits = true;
    for (xmlNodePtr n = root->children; n != nullptr && fits; n = n->next) {
        if (!policyxml::IsElement(n, "VNIC")) continue;
        // The first text that does not fit ends the chain, and fits then ends the loop.
        fits = TakeText(n, "ip", out.Ip) && TakeText(n, "mask", out.Mask) && TakeText(n, "gateway", out.Gateway) &&
               TakeText(n, "DNS", out.DNS);
        long mtu;
        // A value outside 1 to 65535 is stored as 0, also over a good one from an earlier element;
        // 70000 becomes 0 and then 1500 below.
        if (policyxml::Num(n, "mtu", &mtu)) out.nMTU = (mtu > 0 && mtu <= 65535) ? (uint16_t)mtu : 0;
    }
    if (!fits) {
        TvnWriteLog(V4LOG_ERROR, "VNIC document refused: a text longer than its field");
        return -5;
    }
    if (out.nMTU == 0) out.nMTU = 1500;
    TvnWriteLog(V4LOG_DEBUG, "CVNICCfgPolicy::Update MTU=%d", out.nMTU);
    *vnic = out;
    return 0;
}

CVNICCfgPolicy* CVNICCfgPolicy::Instance()
{
    static CVNICCfgPolicy s_store;
    return &s_store;
}

int CVNICCfgPolicy::SaveVNICCfgPolicy(const char* doc, int len) { return policyfile::Save(kVnicCacheName, doc, len); }

int CVNICCfgPolicy::LoadVNICCfgPolicy()
{
    std::string doc;
    int ret = policyfile::Load(kVnicCacheName, &doc);
    // Not saved again, since the document has just come from that file.
    if (ret == 0) Update(doc.data(), (int)doc.size(), false);
    return ret;
}

int CVNICCfgPolicy::Update(const char* doc, int len, bool save)
{
    VirtualNetInterfaceCardInfo vnic;
    int ret = ParseVnicDocument(doc, len, &vnic);
    // A refused document leaves both the record and the cache file as they were.
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "Parse VNIC Info Failed!");
        CAuthClientService::Instance()->ShowMsgNotify("解析虚拟信息失败");
        return ret;
    }
    {
        // The record is replaced whole, so GetVnicInfo cannot return an address of one document
        // with the mask of another.
        std::lock_guard<std::mutex> g(m_lock);
        m_VNICInfo = vnic;
    }
    if (save) SaveVNICCfgPolicy(doc, len);
    return 0;
}

void CVNICCfgPolicy::ClearVnicInfo()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_VNICInfo = VirtualNetInterfaceCardInfo();
}

VirtualNetInterfaceCardInfo CVNICCfgPolicy::GetVnicInfo()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_VNICInfo;
}
