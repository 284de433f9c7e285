/*
 * Builds what the IPSec tests feed to the policy code: registered gateway sessions and hand-filled
 * EQG_SP policies. MakeSession registers a gateway, looks its session up by id, then gives it a
 * current address and an address record. Sessions and policies sit in process-wide singletons, so
 * they outlast a test until DropSessions clears them.
 */
#include "IPSecTestKit.h"

#include "AuthTestKit.h"
#include "IPSecAuthServer.h"
#include "IPSecConfInfo.h"
#include "PolicyManager.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace ipsectest {

const char kGateway[] = "10.1.1.1";
const char kLocal[] = "192.168.1.5";

IPSecAuthServer* MakeSession(const char* id, const char* addr, int modeConf, const char* local,
                             const char* localMask)
{
    authtest::AddGateway(id, SVC_IPSEC, {std::string(addr) + ":500"});
    auto* ps = dynamic_cast<IPSecAuthServer*>(CAuthClientService::Instance()->GetAuthServerByID(id));
    if (ps == nullptr) return nullptr;
    ServerAddrPTR cur = ps->GetServerInfo()->GetCurServer(false);
    snprintf(cur->szIp, sizeof(cur->szIp), "%s", addr);
    ps->GetServerInfo()->SetCurServer(cur);
    auto conf = std::make_shared<IPSecConfInfo>();
    conf->nModeConf = modeConf;
    conf->szRemoteIp = addr;
    conf->szLocalIp = local;
    conf->szLocalMask = localMask;
    ps->AddIpSecConf(addr, conf);
    return ps;
}

void DropSessions(const std::vector<IPSecAuthServer*>& sessions)
{
    // Policies go first because RemovePolicyByServer needs the session pointers, which came from
    // the gateway list that ResetGateways empties.
    for (IPSecAuthServer* ps : sessions) PolicyManager::Instance()->RemovePolicyByServer(ps);
    PolicyManager::Instance()->SetDefaultPolicy(nullptr);
    authtest::ResetGateways();
}

IPSecEspSpPtr MakeSp(uint32_t id, int direction, const char* dstTs, int mask, uint32_t reqid, const char* gateway)
{
    auto sp = std::make_shared<EQG_SP>();
    sp->policy_id = id;
    sp->direction = static_cast<uint8_t>(direction);
    snprintf(sp->src_ts, sizeof(sp->src_ts), "%s", kLocal);
    snprintf(sp->dst_ts, sizeof(sp->dst_ts), "%s", dstTs);
    sp->n_src_mask = 32;
    sp->n_dst_mask = mask;
    sp->policy = IKE_POLICY_PROTECT;
    sp->mode = IKE_MODE_TUNNEL;
    sp->proto = IKE_PROTO_ESP;
    sp->reqid = reqid;
    const bool out = direction == IKE_DIRECTION_OUT;
    snprintf(sp->src, sizeof(sp->src), "%s", out ? kLocal : gateway);
    snprintf(sp->dst, sizeof(sp->dst), "%s", out ? gateway : kLocal);
    return sp;
}

}  // namespace ipsectest
