/*
 * Answers with one JSON object holding the work mode and a list of gateways. The request is first
 * resolved to one named gateway or to none: a named one is listed whatever its login state, while
 * without a name the list takes in the authenticated ones. Each entry is put together by a single
 * helper, which gets its speed-test addresses from the two public functions. Any error drops the
 * object, and the reply then carries the code alone.
 */
#include "UIQueryWorkInfoCMDHandler.h"
#include "UITrafficStatistics.h"

#include "PolicyManager.h"
#include "AuthClientService.h"
#include "AuthDefs.h"
#include "AuthServiceState.h"
#include "BaseConfigStorage.h"
#include "IAuthServer.h"
#include "v4_error.h"
#include "v4_util.h"

#include <CJsonObject.hpp>

#include <cstdint>
#include <list>

namespace {

const char* const kSpeedTestPath = "/speedtest/speedtest.bin";
const char* const kSpeedTestPolicy = "quillgate_default_speedstest";

std::string HttpUrl(const char* host, int port)
{
    return std::string("http://") + host + ":" + std::to_string(port) + kSpeedTestPath;
}

neb::CJsonObject GatewayObject(IAuthServer* ps, const std::string& id)
{
    neb::CJsonObject o;
    o.Add("svrid", id);
    VNICINFO vnic;
    // The entry has no virtual_ip at all when this call reports failure.
    vnic.nMTU = 1500;
    vnic.nType = 1;
    if (ps->GetVnicInfo(&vnic)) o.Add("virtual_ip", std::string(vnic.Ip));
    // One lookup serves both address and port below, so the two describe the same server; without
    // a server they are sent as "" and 0.
    ServerAddrPTR cur = ps->GetCurServer();
    o.Add("gw_type", StrAuthProtoCol(ps->GetProtocolType()));
    o.Add("gw_name", util::v4_strtoutf8(ps->server_name().c_str()));
    o.Add("gw_ip", std::string(cur ? cur->szIp : ""));
    o.Add("gw_port", static_cast<int32>(cur ? cur->nPort : 0));
    o.Add("login_time", static_cast<uint64>(ps->GetLoginTime()));
    o.Add("speed_test_direct", FindSpeedTestDirectUrl(ps));
    o.Add("speed_test_tunnel", FindSpeedTestTunnelUrl(ps));
    // Each counter is loaded on its own, so a pair may be a few packets apart while traffic flows.
    o.Add("tunnel_traffic", TrafficCounters(ps->ntunnel_recv.load(), ps->ntunnel_send.load()));
    o.Add("proxy_traffic", TrafficCounters(ps->nproxy_recv.load(), ps->nproxy_send.load()));
    return o;
}

// The gateway named by the request's "svrid": 0 with *ps null for none
// named, -104 unreadable request, -101 unknown gateway.
int NamedGateway(CUICommandBaseHandler* h, const unsigned char* data, int len, CAuthServerRef* ps, std::string* id)
{
    // A request without a body is valid and means all gateways.
    if (data == nullptr || len <= 0) return 0;
    neb::CJsonObject req;
    if (h->ParseJsonRequest(data, len, CUICommandBaseHandler::kPlainRoom, req) != 0) return V4_E_INNER_DATA_ERROR;
    req.Get("svrid", *id);
    if (id->empty()) return 0;
    *ps = CAuthClientService::Instance()->GetAuthServerRefByID(*id);
    return *ps ? 0 : V4_E_FIND_SERVER_FAILED;
}

}  // namespace

std::string FindSpeedTestDirectUrl(IAuthServer* ps)
{
    if (ps == nullptr) return std::string();
    ServerAddrPTR cur = ps->GetCurServer();
    if (!cur || cur->szIp[0] == '\0') return std::string();
    return HttpUrl(cur->szIp, CBaseConfigStorage::Instance()->GetDownLoadPort());
}

std::string FindSpeedTestTunnelUrl(IAuthServer* ps)
{
    if (ps == nullptr) return std::string();
    IPolicyPTR policy = PolicyManager::Instance()->GetPolicyByName(ps, kSpeedTestPolicy);
    if (!policy) return std::string();
    return HttpUrl(policy->getPolicyInfo().ipv4Addr, policy->getPolicyInfo().startPort);
}

int FindLocalReverseProxyPort(IAuthServer*, const char*) { return 0; }

int CUIQueryWorkInfoCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    // References keep each session alive while its object is built.
    CAuthServerRef named;
    std::string id;
    int ret = NamedGateway(this, data, len, &named, &id);
    neb::CJsonObject reply;
    reply.Add("work_mode", static_cast<int32>(CAuthServiceState::Instance()->GetCurWorkMode()));
    reply.AddEmptySubArray("gw_list");
    if (ret == 0 && named) {
        reply["gw_list"].Add(GatewayObject(named.get(), id));
    } else if (ret == 0) {
        std::list<CAuthServerRef> all;
        CAuthClientService::Instance()->GetAllServerRefs(all);
        // No session at all is the error -1; sessions of which none is authenticated give 0 with
        // an empty gw_list.
        if (all.empty()) ret = -1;
        for (const CAuthServerRef& ps : all) {
            if (ps->IsAuthed()) reply["gw_list"].Add(GatewayObject(ps.get(), ps->server_id()));
        }
    }
    // A failed send returns -2 in place of the request's own error.
    if (ret != 0) return BuildDataPack(GetFd(), GetCMD(), ret, nullptr, 0) != 0 ? -2 : ret;
    std::string text = reply.ToString();
    return BuildDataPack(GetFd(), GetCMD(), 0, text.c_str(), static_cast<int>(text.size())) != 0 ? -3 : 0;
}
