// Starting, stopping and restarting a session's tunnels by their names, and
// probing a gateway address.
#include <TvnLog.h>
#include <stdio.h>

#include <string>

#include "IPSecRemoteNets.h"
#include "IPSecAuthServer.h"
#include "IkeMgr.h"
#include "IkeModuleCalls.h"
#include "v4_error.h"

namespace {

// The library takes names as writable texts.
struct NameBuf {
    // Cuts a name to 255 characters and always terminates it.
    explicit NameBuf(const std::string& s) { snprintf(text, sizeof(text), "%s", s.c_str()); }
    char text[256];
};

int ManualChecks(IPSecConfInfo* conf)
{
    // Tested before the networks, so a configuration lacking both reports the missing virtual
    // address.
    if (conf->szVirtualIp.empty() || conf->szVirtualMask.empty()) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec CheckConf no virtual ip or mask conf!");
        return V4_E_IPSEC_NO_VIRIP_ERROR;
    }
    if (ipsecnets::Copy(*conf).empty()) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec CheckConf no remote net conf!");
        return V4_E_IPSEC_NO_REMOTENET_ERROR;
    }
    return 0;
}

// 0 when the tunnel may be started; else it is logged as already there.
bool AlreadyThere(IPSecAuthServer* ps, NameBuf& name)
{
    // Any state other than 0 counts as there, a negative one included.
    int state = _ike_module_get_tunnel_status(name.text);
    if (state == 0) return false;
    TvnWriteLog(V4LOG_INFO, "%s: StartNegotiation %s state:%d", ps->server_name().c_str(), name.text, state);
    return true;
}

int StartTunnels(IPSecAuthServer* ps, bool isCheckState)
{
    IPSecConfInfoPtr conf = ps->GetIPSecConfInfo();
    if (!conf) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::StartNegotiation conf is null");
        return V4_E_INNER_DATA_ERROR;
    }
    // Only the value 1 skips the checks for a preset virtual address and remote networks. The
    // value 0 passes them and goes on to the loop over the networks below.
    if (conf->nModeConf != 1) {
        int ret = ManualChecks(conf.get());
        if (ret != 0) return ret;
    }
    if (conf->nModeConf != 0) {
        NameBuf name(conf->stRemoteNet.name);
        TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec start(mode-config) name:%s", name.text);
        if (isCheckState && AlreadyThere(ps, name)) return 0;
        int ret = _ike_module_start_negotiation(name.text);
        if (ret != 0) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr IKE start(mode-config) fail；name:%s, nRet:%d.", name.text, ret);
            return V4_E_IPSEC_STARTIKE_ERROR;
        }
        return 0;
    }
    // A copy: starting a tunnel lets IKE's threads change the networks.
    for (const auto& kv : ipsecnets::Copy(*conf)) {
        // Once the session is authenticated, networks in state 0 are left out; before that, each
        // network is started whatever its state.
        if (kv.second.state == 0 && ps->m_AuthStatus == E_SVR_AS_AUTHED) continue;
        NameBuf name(kv.second.name);
        TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec start name:%s", name.text);
        // Goes on with the next network, whereas the mode-config branch can return at once because
        // it has a single name.
        if (isCheckState && AlreadyThere(ps, name)) continue;
        int ret = _ike_module_start_negotiation(name.text);
        if (ret != 0) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr IKE start fail；name:%s, nRet:%d.", name.text, ret);
            // The first failure ends the loop. If the second of three networks fails, the first
            // stays started and the third is not tried.
            return V4_E_IPSEC_STARTIKE_ERROR;
        }
    }
    return 0;
}

}  // namespace

// With isCheckState true, tunnels for which the library reports a nonzero status are left alone
// and count as success; with false, the library is asked to start them regardless.
int IkeMgr::StartNegotiation(IPSecAuthServer* ps, bool isCheckState)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::StartNegotiation ps is null");
        return V4_E_PARAMETER_INVALID;
    }
    int ret = StartTunnels(ps, isCheckState);
    TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec %s  start negotiation return %d", ps->server_name().c_str(), ret);
    return ret;
}

int IkeMgr::StopNegotiation(IPSecAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::StopNegotiation ps is null");
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_INFO, "IkeMgr stop negotiation, svrid:%s", ps->server_id().c_str());
    IPSecConfInfoPtr conf = ps->GetIPSecConfInfo();
    if (!conf) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::StopNegotiation conf is null");
        return V4_E_INNER_DATA_ERROR;
    }
    // Mode-config has one tunnel, named by stRemoteNet; otherwise there is one tunnel for each
    // remote network.
    if (conf->nModeConf == 1) {
        NameBuf name(conf->stRemoteNet.name);
        TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec stop(mode-config) name:%s", name.text);
        int ret = _ike_module_stop_negotiation(name.text);
        if (ret != 0) TvnWriteLog(V4LOG_ERROR, "IkeMgr IKE stop(mode-config) fail；name:%s, nRet:%d.", name.text, ret);
        return ret;
    }
    int ret = 0;
    // Works on a copy, as the start does. A failed stop is logged and the loop goes on, so one
    // refusing tunnel does not keep the others from being stopped. With no networks the result is
    // 0.
    for (const auto& kv : ipsecnets::Copy(*conf)) {
        NameBuf name(kv.first);
        TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec stop name:%s", name.text);
        ret = _ike_module_stop_negotiation(name.text);
        if (ret != 0) TvnWriteLog(V4LOG_ERROR, "IkeMgr Ike stop fail; name:%s, nRet:%d.", name.text, ret);
    }
    return ret;
}

int IkeMgr::RestartNegotiation(IPSecAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr restart negotiation invalid parameter");
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_INFO, "%s restart negotiation begin!", ps->tostring().c_str());
    // A nonzero result ends the restart here, before the session's event is raised or a tunnel is
    // started.
    int ret = StopNegotiation(ps);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s: stop negotiation fail, ret:%d!", ps->server_name().c_str(), ret);
        return ret;
    }
    ps->UpdateAuthEvent(AS_AUTO_REAUTH, "重新协商");
    // Without the status check: a tunnel still showing a nonzero status after the stop would
    // otherwise be skipped, and the restart would report success without having started it.
    ret = StartNegotiation(ps, false);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s: start negotiation fail, ret:%d!", ps->server_name().c_str(), ret);
        return ret;
    }
    TvnWriteLog(V4LOG_INFO, "%s restart negotiation end!", ps->tostring().c_str());
    return 0;
}

// Applies the same tests as StartTunnels without calling the library, so a configuration can be
// judged before any tunnel is touched.
int IkeMgr::CheckConf(IPSecConfInfo* conf)
{
    if (conf == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec CheckConf invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    if (conf->nModeConf == 1) return 0;
    return ManualChecks(conf);
}

int IkeMgr::DetectServer(const char* pszLocalIp, const char* pServerip)
{
    if (pszLocalIp == nullptr || pServerip == nullptr) return -1;
    // Room for 31 characters and the terminator; a dotted IPv4 address needs at most 15, and
    // longer text is cut.
    char local[32];
    char remote[32];
    snprintf(local, sizeof(local), "%s", pszLocalIp);
    snprintf(remote, sizeof(remote), "%s", pServerip);
    // 500 is the standard UDP port of IKE. The call goes straight to the table, as there is no
    // wrapper for it.
    int ret = IkeModule().detect_server(local, remote, 500);
    TvnWriteLog(V4LOG_INFO, "IkeMgr::DetectServer ,local ip=%s, remote ip=%s, nRet = %d", local, remote, ret);
    return ret;
}
