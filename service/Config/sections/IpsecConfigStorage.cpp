/*
 * Holds the IPSec settings read from JSON in two forms. The IKE values sit in m_gIkeComConf, which
 * is changed in place and handed out by value; the address and network settings sit in an
 * IPSecConfInfo that is replaced as a whole and handed out by pointer. UpdateDataJson writes both,
 * calling ReadManualConf when mode configuration is off, and takes the same m_mutex as the
 * getters.
 */
#include "IpsecConfigStorage.h"

#include <TvnLog.h>

#include <new>

#include "CJsonObject.hpp"
#include "ConfigLock.h"
#include "NetUtils.h"

namespace {

typedef CScopedLock<CMyMutex> Guard;

// A missing key leaves the field alone, so a value from an earlier update stays in force.
void ReadInt(neb::CJsonObject& section, const char* key, int& field)
{
    int32 value;
    if (section.Get(key, value)) field = value;
}

}  // namespace

// The object is created on the first call. If that allocation fails, later calls return null as
// well.
CIpsecConfigStorage* CIpsecConfigStorage::Instance()
{
    static CIpsecConfigStorage* self = new (std::nothrow) CIpsecConfigStorage();
    return self;
}

CIpsecConfigStorage::CIpsecConfigStorage() : m_gConf(std::make_shared<IPSecConfInfo>()) {}

int CIpsecConfigStorage::UpdateDataJson(neb::CJsonObject& ipsecConf, bool bUpdate)
{
    Guard g(m_mutex);
    // Readers share the record by pointer: changes go to a copy that then
    // replaces it, so a reader never sees a half-updated record.
    auto conf = std::make_shared<IPSecConfInfo>(*m_gConf);
    conf->bUpdate = bUpdate;
    neb::CJsonObject ike;
    if (ipsecConf.Get("ike-config", ike)) {
        ReadInt(ike, "ikeLogLevel", m_gIkeComConf.iIkeLogLevel);
        ReadInt(ike, "verifyCertFlag", m_gIkeComConf.iVerifyCert);
        ReadInt(ike, "dpd-enable", m_gIkeComConf.iDpdEnable);
        ReadInt(ike, "dpd-interval", m_gIkeComConf.iDpdInterval);
        ReadInt(ike, "dpd-timeout", m_gIkeComConf.iDpdTimeout);
        ReadInt(ike, "ike-lifetime", m_gIkeComConf.iIkeLifeTime);
        ReadInt(ike, "child-lifetime", m_gIkeComConf.iChildLifeTime);
        ReadInt(ike, "nat-keepalive", m_gIkeComConf.iNatKeepalive);
        ReadInt(ike, "auto-reconnect", m_gIkeComConf.iAutoReconnect);
    }
    ipsecConf.Get("ikeVersion", m_gIkeComConf.strIkeVersion);
    bool on;
    if (ipsecConf.Get("enablePhysicalIP", on)) m_gIkeComConf.iEnablePhysicalIP = on ? 1 : 0;
    ipsecConf.Get("ikeEncAlg", m_gIkeComConf.strAlg);
    if (ipsecConf.Get("modeConf", on)) conf->nModeConf = on ? 1 : 0;
    // With mode configuration on (1), no ManualConf section is needed and the result is 0.
    int ret = conf->nModeConf == 1 ? 0 : ReadManualConf(ipsecConf, *conf);
    m_gConf = conf;
    return ret;
}

// Runs with the mutex already held by UpdateDataJson. conf is the copy not yet published, so it
// can be filled step by step.
int CIpsecConfigStorage::ReadManualConf(neb::CJsonObject& ipsecConf, IPSecConfInfo& conf)
{
    neb::CJsonObject manual;
    if (!ipsecConf.Get("ManualConf", manual)) {
        TvnWriteLog(V4LOG_ERROR, "IPSecConfig UpdateDataJson fail, tag ManualConf is NULL!!!");
        return -1;
    }
    neb::CJsonObject vnic;
    if (manual.Get("Vnic", vnic)) {
        vnic.Get("virtualIp", conf.szVirtualIp);
        vnic.Get("dns", conf.szDns);
        vnic.Get("mask", conf.szVirtualMask);
    }
    // An empty or one-character text counts as missing. Without a Vnic section, the values carried
    // over from the previous record are tested.
    if (conf.szVirtualIp.size() < 2) {
        TvnWriteLog(V4LOG_ERROR, "CIpsecConfigStorage UpdateDataJson, virtualIp is null");
        return -1;
    }
    if (conf.szVirtualMask.size() < 2) {
        TvnWriteLog(V4LOG_ERROR, "CIpsecConfigStorage UpdateDataJson, virtualmask is null");
        return -1;
    }
    int prefix = qgnet::Mask2Len(conf.szVirtualMask.c_str());
    // Ones then zeros only: the gateway and the route are derived from the prefix.
    if (prefix != qgnet::SubnetMaskLen(conf.szVirtualMask.c_str())) {
        TvnWriteLog(V4LOG_ERROR, "CIpsecConfigStorage UpdateDataJson, virtualmask %s is not contiguous",
                    conf.szVirtualMask.c_str());
        return -1;
    }
    conf.szVirtualNet = conf.szVirtualIp + "/" + std::to_string(prefix);
    conf.szVirtualGW = qgnet::Ip2GwStr(conf.szVirtualIp, prefix);
    // conf started as a copy of the previous record; without the clear, networks dropped from the
    // list would live on.
    conf.mapRemoteNet.clear();
    neb::CJsonObject list;
    // A missing list is accepted and leaves the map empty.
    if (!manual.Get("remote-net-list", list)) return 0;
    for (int i = 0; i < list.GetArraySize(); ++i) {
        _st_IPSecRmoteNet entry;
        list.Get(i, entry.net);
        entry.name = "[[" + conf.szRemoteIp + "|" + entry.net + "]]";
        conf.mapRemoteNet.emplace(entry.name, entry);
    }
    return 0;
}

int CIpsecConfigStorage::GetDPDTimeOutInterval()
{
    Guard g(m_mutex);
    TvnWriteLog(V4LOG_INFO, "ike dpd config %d %d ", m_gIkeComConf.iDpdInterval, m_gIkeComConf.iDpdTimeout);
    // The product of both settings: 30 and 5 give 150.
    return m_gIkeComConf.iDpdInterval * m_gIkeComConf.iDpdTimeout;
}

ike_com_config CIpsecConfigStorage::GetIkeComConf()
{
    Guard g(m_mutex);
    return m_gIkeComConf;
}

// The caller keeps this record even after an update puts a new one in m_gConf. Edits made through
// the pointer are seen by everyone holding the same record.
std::shared_ptr<IPSecConfInfo> CIpsecConfigStorage::GetIPSecManualConf()
{
    Guard g(m_mutex);
    return m_gConf;
}

bool CIpsecConfigStorage::IsIpsecEnableModeConf()
{
    Guard g(m_mutex);
    return m_gConf->nModeConf == 1;
}

bool CIpsecConfigStorage::IsEnablePhysicalIp()
{
    Guard g(m_mutex);
    return m_gIkeComConf.iEnablePhysicalIP != 0;
}

std::string CIpsecConfigStorage::getIkeEncAlg()
{
    Guard g(m_mutex);
    return m_gIkeComConf.strAlg;
}
