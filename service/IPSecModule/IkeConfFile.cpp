// The IKE configuration: one record per address of the IPSec gateways, and
// the file "ike.cfg" the library reads at its start.
#include <TvnLog.h>
#include <stdio.h>
#include <string.h>

#include <list>
#include <memory>

#include "IPSecRemoteNets.h"
#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "IPSecAuthServer.h"
#include "IkeMgr.h"
#include "IkeUtil.h"
#include "IpsecConfigStorage.h"
#include "NetUtils.h"
#include "RouteApi.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {

// Has the form of a record's tunnel name with the network part left empty, which tells the
// connection of a gateway from its tunnels.
std::string ConnectionName(const std::string& addr) { return "[[" + addr + "||]]"; }

// The file is line based: a value with a line break would add lines of
// its own (another certificate, another tunnel).
bool OneLine(const char* what, const std::string& value)
{
    // Either character alone is refused, not just the pair that ends the file's own lines.
    if (value.find_first_of("\r\n") == std::string::npos) return true;
    TvnWriteLog(V4LOG_ERROR, "IPSec SetIkeConf refused: %s holds a line break", what);
    return false;
}

bool CertPathsOneLine(const _st_CertInfo& paths)
{
    return OneLine("rootcert", paths.szRootCertPath) && OneLine("enccert", paths.szEncCertPath) &&
           OneLine("enckey", paths.szEncPriKeyPath) && OneLine("sigcert", paths.szSignCertPath) &&
           OneLine("sigkey", paths.szSignPrikeyPath);
}

// Covers the variable texts that WriteConnection and WriteTunnel print. A new text value written
// there needs a check here as well.
bool RecordOneLine(const IPSecConfInfo& rec, const ike_com_config& com, const char* platform)
{
    bool ok = OneLine("local-address", rec.szLocalIp) && OneLine("remote-address", rec.szRemoteIp) &&
              OneLine("ike-enc-alg", com.strAlg) && OneLine("local-product-version", com.strIkeVersion) &&
              OneLine("platform", platform) && OneLine("tunnel name", rec.stRemoteNet.name) &&
              OneLine("local-net", rec.szVirtualNet);
    // After the first refusal ok stays false and the remaining values are neither tested nor
    // logged.
    for (const auto& kv : ipsecnets::Copy(rec))
        ok = ok && OneLine("tunnel name", kv.first) && OneLine("remote-net", kv.second.net);
    return ok;
}

// The sessions of the IPSec gateways, held while they are worked on.
std::list<CAuthServerRef> IPSecSessions()
{
    std::list<CAuthServerRef> out;
    CAuthClientService::Instance()->GetIPSecServerRefs(out);
    return out;
}

void FillManual(IPSecConfInfo& rec, const IPSecConfInfo& settings, const std::string& addr)
{
    rec.nModeConf = 0;
    rec.szVirtualIp = settings.szVirtualIp;
    rec.szVirtualMask = settings.szVirtualMask;
    rec.szVirtualNet = settings.szVirtualNet;
    rec.szVirtualGW = settings.szVirtualGW;
    rec.stRemoteNet.net = settings.stRemoteNet.net;
    rec.szRemoteIp = addr;
    // Held over the reading of settings and the rebuilding of rec, since both maps are shared.
    // ipsecnets::Copy must not be called in this scope: it takes the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> nets(ipsecnets::Lock());
    // Starts from nothing, so networks dropped from the settings do not linger from an earlier
    // run.
    rec.mapRemoteNet.clear();
    for (const auto& kv : settings.mapRemoteNet) {
        // For gateway A and network "N/16" this gives "[[A|N/16]]", used both as the map key and
        // as the tunnel name in the file. The single bar sets it apart from the "||" of
        // stRemoteNet.name.
        std::string name = "[[" + addr + "|" + kv.second.net + "]]";
        _st_IPSecRmoteNet net;
        net.net = kv.second.net;
        net.name = name;
        rec.mapRemoteNet[name] = net;
    }
}

void FillModeConf(IPSecConfInfo& rec, const std::string& addr)
{
    rec.nModeConf = 1;
    rec.szVirtualIp = "0.0.0.0";
    rec.szVirtualNet = "0.0.0.0/0";
    rec.szVirtualGW = qgnet::GetSubnetStr(rec.szVirtualIp, 24);
    rec.szRemoteIp = addr;
    rec.stRemoteNet.net = rec.szVirtualNet;
}

// Refreshes the records of one session; 220 when ps's gateway name does not resolve.
int UpdateSession(IPSecAuthServer* s, IPSecAuthServer* ps, const IPSecConfInfo* settings)
{
    AuthServerInfo* info = s->GetServerInfo();
    if (info == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::UpdateIkeConfInfo: pServerInfo is NULL!");
        // Counts as success, so one session without server data does not stop the refresh of the
        // others.
        return 0;
    }
    bool manual = settings != nullptr && settings->nModeConf == 0;
    for (ServerAddrPTR& sa : info->listServerAddr_Intranet) {
        if (!sa) continue;
        std::string addr = sa->GetRemoteIp();
        if (addr.empty()) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr::UpdateIkeConfInfo parser gateway %s domain failed", sa->szHost);
            // A name that does not resolve ends the refresh for the session being connected, whose
            // user needs the reason. For another session just this address is passed over.
            if (s == ps) {
                std::string text = std::string("解析服务器域名") + sa->szHost + "失败";
                ps->setErrorInfo(text.substr(0, 254).c_str(), V4_E_IPSEC_PARSER_DOMAIN_FAIL);
                return V4_E_IPSEC_PARSER_DOMAIN_FAIL;
            }
            TvnWriteLog(V4LOG_INFO, "IkeMgr::UpdateIkeConfInfo parser gateway %s domain failed, not add conf",
                        sa->szHost);
            continue;
        }
        IPSecConfInfoPtr rec = s->GetIpSecConfByIP(addr.c_str());
        if (!rec) {
            rec = std::make_shared<IPSecConfInfo>();
            TvnWriteLog(V4LOG_INFO, "IkeMgr::UpdateIkeConfInfo AddIpSecConf svrIp: %s", addr.c_str());
            // The map and rec share the record, so what is filled in below reaches the map without
            // a second add.
            s->AddIpSecConf(addr.c_str(), rec);
        }
        // Manual settings are applied to ps alone. Another session's record is made if absent but
        // otherwise left as it is; SetIkeConf in turn writes just ps's records in manual mode.
        if (manual && s != ps) continue;
        if (manual)
            FillManual(*rec, *settings, addr);
        else
            FillModeConf(*rec, addr);
        rec->svrid = s->server_id();
        // Has to follow the fill, which sets both parts of the name.
        rec->stRemoteNet.name = "[[" + rec->szRemoteIp + "||" + rec->szVirtualNet + "]]";
        rec->szLocalIp = IkeUtil::Inst()->GetLocIp(rec->szRemoteIp.c_str());
        if (rec->szLocalIp.empty()) {
            TvnWriteLog(V4LOG_ERROR,
                        "IkeMgr::UpdateIkeConfInfo：get local ip addr failed,when udp send to %s, delete IpSecconf",
                        addr.c_str());
            // Without a local address the connection cannot be written, so its record is taken out
            // again. The loop walks the server's address list, not the map, so the erase does not
            // disturb it.
            s->DeleteIpsecConfByIP(addr.c_str());
            continue;
        }
        rec->szLocalMask = TunnelMgr::Instance()->GetLocalAddrMask(rec->szLocalIp.c_str());
        // Stays 0 if the lookup stores nothing.
        int index = 0;
        GetInterfaceIndex(rec->szLocalIp.c_str(), &index);
        rec->nLocalIfIndex = index;
        sa->SetLocIp(rec->szLocalIp.c_str());
    }
    return 0;
}

// Writes the gateway's part of the file; its tunnels have to follow directly after it. The texts
// are printed unchecked, so RecordOneLine must have passed for the same record and settings.
void WriteConnection(FILE* f, const IPSecConfInfo& rec, const ike_com_config& com, const char* platform)
{
    fprintf(f, "  isakmp-config\r\n");
    fprintf(f, "    name %s\r\n", ConnectionName(rec.szRemoteIp).c_str());
    fprintf(f, "    local-address %s\r\n", rec.szLocalIp.c_str());
    fprintf(f, "    remote-address %s\r\n", rec.szRemoteIp.c_str());
    fprintf(f, "    ike-proposal \r\n");
    fprintf(f, "    ike-enc-alg %s\r\n", com.strAlg.c_str());
    fprintf(f, "    ike-auth-alg sm3\r\n");
    fprintf(f, "    auth-type certdb\r\n");
    // Only the value 1 switches this on; another number is written as off.
    fprintf(f, "    dpd-enable %s\r\n", com.iDpdEnable == 1 ? "on" : "off");
    fprintf(f, "    dpd-interval %d\r\n", com.iDpdInterval);
    fprintf(f, "    dpd-timeout %d\r\n", com.iDpdTimeout);
    fprintf(f, "    natt-enable on\r\n");
    fprintf(f, "    nat-keepalive %d\r\n", com.iNatKeepalive);
    fprintf(f, "    force-encap on\r\n");
    fprintf(f, "    ike-lifetime %u\r\n", (unsigned)com.iIkeLifeTime);
    fprintf(f, "    local-product-version %s\r\n", com.strIkeVersion.c_str());
    fprintf(f, "    fragment auto\r\n");
    fprintf(f, "    fragment-size 1280\r\n");
    fprintf(f, "    platform %s\r\n", platform);
}

// Writes one tunnel under the connection written last. modeConf both sets client-mode-config and
// decides whether the physical-ip-enable line appears.
void WriteTunnel(FILE* f, const std::string& name, const std::string& localNet, const std::string& remoteNet,
                 bool modeConf, const ike_com_config& com)
{
    fprintf(f, "  child-config\r\n");
    fprintf(f, "    name %s\r\n", name.c_str());
    fprintf(f, "    local-net %s\r\n", localNet.c_str());
    fprintf(f, "    remote-net %s\r\n", remoteNet.c_str());
    fprintf(f, "    encap-mode tunnel\r\n");
    fprintf(f, "    encap-proto esp\r\n");
    fprintf(f, "    child-proposal \r\n");
    fprintf(f, "    child-enc-alg %s\r\n", com.strAlg.c_str());
    fprintf(f, "    child-auth-alg sm3\r\n");
    fprintf(f, "    child-lifetime %u\r\n", (unsigned)com.iChildLifeTime);
    fprintf(f, "    child-lifebytes 0\r\n");
    fprintf(f, "    policy-active ipsec\r\n");
    fprintf(f, "    ipsec-reqlevel unique\r\n");
    fprintf(f, "    client-mode-config %s\r\n", modeConf ? "on" : "off");
    fprintf(f, "    auto-reconnect %s\r\n", com.iAutoReconnect == 1 ? "on" : "off");
    if (modeConf) fprintf(f, "    physical-ip-enable %s\r\n", com.iEnablePhysicalIP != 0 ? "1" : "0");
}

}  // namespace

// Refreshes the sessions that are not yet authenticated, then judges the result by ps's own
// records: 0 means at least one is left. Trouble with another session's addresses does not fail
// the call.
int IkeMgr::UpdateIkeConfInfo(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr UpdateIkeConfInfo ps is null");
        return -1;
    }
    // Null when ps is not an IPSec session; no session then matches it, and the call ends with
    // V4_E_CONNECT_GATEWAY_FAIL.
    IPSecAuthServer* self = dynamic_cast<IPSecAuthServer*>(ps);
    std::shared_ptr<IPSecConfInfo> settings = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    for (const CAuthServerRef& ref : IPSecSessions()) {
        IPSecAuthServer* s = dynamic_cast<IPSecAuthServer*>(ref.get());
        if (s == nullptr) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr::UpdateIkeConfInfo: psitr is NULL!");
            continue;
        }
        // An authenticated session is using its records, so they are not rewritten under it.
        if (s->m_AuthStatus == E_SVR_AS_AUTHED) continue;
        int ret = UpdateSession(s, self, settings.get());
        if (ret != 0) return ret;
    }
    std::list<IPSecConfInfoPtr> confs;
    if (self != nullptr) self->GetIpSecConfList(confs);
    if (confs.empty()) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::UpdateIkeConfInfo conf size is 0, connet gateway failed");
        return V4_E_CONNECT_GATEWAY_FAIL;
    }
    return 0;
}

// Writes the file from the records as they stand, so UpdateIkeConfInfo has to have filled them
// before.
int IkeMgr::SetIkeConf(IAuthServer* ps)
{
    std::shared_ptr<IPSecConfInfo> settings = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    if (!settings) {
        TvnWriteLog(V4LOG_ERROR, "IPSec SetIkeConf failed ike conf is empty!");
        return -1;
    }
    ike_com_config com = CIpsecConfigStorage::Instance()->GetIkeComConf();
    TvnWriteLog(V4LOG_INFO, "IPSec SetIkeConf cfg path:%s", m_szIkeConfPath);
    const _st_CertInfo paths = CBaseConfigStorage::Instance()->CertInfoCopy();
    // Checked before the open, because "w+" empties the file: a refused path leaves the previous
    // content in place.
    if (!CertPathsOneLine(paths)) return V4_E_IPSEC_LOAD_IKE_CONF_ERROR;
    // From here on an error return can leave an incomplete file, so the file may be used only
    // after a result of 0.
    FILE* f = fopen(m_szIkeConfPath, "w+");
    if (f == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr create or open ike conf：%s  failed!", m_szIkeConfPath);
        return -2;
    }
    fprintf(f, "ike-config\r\n");
    fprintf(f, "  global-config\r\n");
    fprintf(f, "    rootcert %s\r\n", paths.szRootCertPath);
    fprintf(f, "    enccert %s\r\n", paths.szEncCertPath);
    fprintf(f, "    enckey %s\r\n", paths.szEncPriKeyPath);
    fprintf(f, "    sigcert %s\r\n", paths.szSignCertPath);
    fprintf(f, "    sigkey %s\r\n", paths.szSignPrikeyPath);
    fprintf(f, "    tunnel-limit 1000\r\n");
    fprintf(f, "    worker-num 1\r\n");
    std::list<CAuthServerRef> sessions = IPSecSessions();
    if (sessions.empty()) {
        fclose(f);
        return V4_E_SERVER_EMPTY;
    }
    // In mode config the sessions share one file and are written together; with manual settings
    // just ps is.
    bool everyone = settings->nModeConf == 1;
    int written = 0;
    for (const CAuthServerRef& ref : sessions) {
        IPSecAuthServer* s = dynamic_cast<IPSecAuthServer*>(ref.get());
        if (s == nullptr) {
            TvnWriteLog(V4LOG_ERROR, "SetIkeConf Failed: vpnServer is NULL!");
            continue;
        }
        if (!everyone && s != ps) continue;
        std::list<IPSecConfInfoPtr> confs;
        s->GetIpSecConfList(confs);
        if (confs.empty()) {
            TvnWriteLog(V4LOG_ERROR, "SetIkeConf Failed: conflist is null");
            continue;
        }
        for (const IPSecConfInfoPtr& rec : confs) {
            if (!rec) {
                TvnWriteLog(V4LOG_ERROR, "SetIkeConf Failed: %s has empty ipsec conf!", s->server_name().c_str());
                continue;
            }
            // Mode-config records hold fixed placeholders, so only the others go through
            // CheckConf. One bad record ends the whole write.
            if (rec->nModeConf != 1) {
                int ret = CheckConf(rec.get());
                if (ret != 0) {
                    fclose(f);
                    return ret;
                }
            }
            if (!RecordOneLine(*rec, com, GetPlatform())) {
                fclose(f);
                return V4_E_IPSEC_LOAD_IKE_CONF_ERROR;
            }
            WriteConnection(f, *rec, com, GetPlatform());
            // Mode config gets a single tunnel open on both sides, a manual record one tunnel for
            // each remote network: three networks give one isakmp-config followed by three
            // child-config parts.
            if (rec->nModeConf == 1) {
                WriteTunnel(f, rec->stRemoteNet.name, "0.0.0.0/0", "0.0.0.0/0", true, com);
            } else {
                for (const auto& kv : ipsecnets::Copy(*rec))
                    WriteTunnel(f, kv.first, rec->szVirtualNet, kv.second.net, false, com);
            }
            written++;
        }
    }
    // A full disk cuts the file short; the library must not start on it.
    bool whole = ferror(f) == 0;
    // fclose writes out what is still buffered, so a full disk may show up only here; ferror has
    // to be read before it, while f is still valid.
    if (fclose(f) != 0) whole = false;
    if (!whole) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr write ike conf：%s  failed!", m_szIkeConfPath);
        return -2;
    }
    // A file without a connection is of no use to the library, so it is reported even though the
    // write itself went well.
    return written == 0 ? V4_E_SERVER_EMPTY : 0;
}
