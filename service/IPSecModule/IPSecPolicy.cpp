/*
 * Turns an outbound ESP policy into a policy-manager entry bound to a new IPSec channel.
 * InitPolicy first overwrites m_policyInfo, then weighs the covered network against the gateway
 * and local addresses, and only afterwards touches gateway mode, the session's flags and
 * m_channel. A refused policy therefore leaves those three as they were, though m_policyInfo has
 * already changed. The refusals that concern the network go through RefusePolicy, which both
 * notifies the user and logs.
 */
#include "IPSecPolicy.h"

#include "AuthClientService.h"
#include "AuthServerInfo.h"
#include "AuthServiceState.h"
#include "IAuthServer.h"
#include "IPSecChannel.h"
#include "IPSecConfInfo.h"
#include "IkeMgr.h"
#include "NetUtils.h"
#include "PolicyManager.h"
#include "TunnelMgr.h"

#include <TvnLog.h>

#include <cstdarg>
#include <cstdio>

namespace {

// The user is told why the policy cannot be used on this network.
void RefusePolicy(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void RefusePolicy(const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    ShowMsgNotify(text);
    // Logged through "%s" so that a percent sign in the finished text is not read as a format.
    TvnWriteLog(V4LOG_ERROR, "%s", text);
}

const unsigned int kAllOnes = 0xFFFFFFFFu;

}  // namespace

// Drops this entry's share of the channel before the base part is destroyed; another holder keeps
// it alive.
IPSecPolicy::~IPSecPolicy() { m_channel.reset(); }

std::string IPSecPolicy::tostring() const
{
    return std::string("[ net:") + m_policyInfo.ipv4Addr + " id:" + m_policyInfo.key + "  belong to " +
           (pVpnServer != nullptr ? pVpnServer->server_name() : std::string()) + "]";
}

int IPSecPolicy::InitPolicy(IPSecEspSpPtr& policy, IPSecConfInfo* conf)
{
    if (!policy || policy->direction != IKE_DIRECTION_OUT) {
        TvnWriteLog(V4LOG_DEBUG, "ipsec add Policy failed, sp->direction != IKE_DIRECTION_OUT");
        return -1;
    }
    // Takes the place of a null conf, so the subnet tests below need no null checks.
    static const IPSecConfInfo kNoConf;
    const IPSecConfInfo& addr = conf != nullptr ? *conf : kNoConf;
    auto channel = std::make_shared<IPSecChannel>();
    channel->m_authServer = pVpnServer;

    PolicyInfo& info = m_policyInfo;
    info = PolicyInfo();
    snprintf(info.key, 255, "%s", IkeMgr::Inst()->GetKeyStr(policy).c_str());
    snprintf(info.AppName, 255, "%s", policy->dst_ts);
    // std::string::copy writes no terminator; the end of the text relies on the reset of info
    // above.
    std::string(policy->dst_ts).copy(info.ipv4Addr, 22);  // an IPv4 text; the field keeps 22 characters
    info.srcMask = qgnet::GetSubnet(kAllOnes, policy->n_src_mask);
    info.dstMask = qgnet::GetSubnet(kAllOnes, policy->n_dst_mask);
    // Prefix 0 gets the text mask of length 24, while dstMask is still derived from 0. For a
    // default policy the subnet test below thus compares the local and gateway addresses by their
    // first 24 bits.
    snprintf(info.dstMaskAddr, 24, "%s", qgnet::Len2Mask(policy->n_dst_mask == 0 ? 24 : policy->n_dst_mask).c_str());
    info.startPort = 0;
    info.endPort = 65535;
    info.proto = 255;
    info.proxyType = IPSEC_PROXY;
    info.ipAddrType = 4;
    const char* mask = info.dstMaskAddr;
    TvnWriteLog(V4LOG_DEBUG, "AddPolicy check master host info: svrnet:%s, svrmask:%s", info.ipv4Addr, mask);

    std::string gateway = OwnerName();
    const bool isDefault = strcmp(info.ipv4Addr, "0.0.0.0") == 0;
    int flags = 0;
    if (isDefault) {
        if (CAuthServiceState::IsEanbleGatewayMode() && PolicyManager::Instance()->IsEnableDefaultPolicy(pVpnServer)) {
            RefusePolicy("%s:访问策略 %s 已重复! 此策略只能存在一条！", gateway.c_str(), info.ipv4Addr);
            return -1;
        }
        flags = AUTHSERVER_FLAG_GATEWAY_MODE;
        if (!qgnet::IsSameSubnet(addr.szLocalIp.c_str(), addr.szRemoteIp.c_str(), mask)) {
            flags |= AUTHSERVER_FLAG_SET_HOST_ROUTE;
        }
    } else if (qgnet::IsSameSubnet(info.ipv4Addr, addr.szRemoteIp.c_str(), mask)) {
        TvnWriteLog(V4LOG_INFO, "IPSec policy  %s in same subnet with server %s", info.ipv4Addr,
                    addr.szRemoteIp.c_str());
        // The covered network holds the gateway. If the local address shares the gateway's subnet
        // too, the policy is refused; otherwise a host route is asked for.
        if (qgnet::IsSameSubnet(addr.szLocalIp.c_str(), addr.szRemoteIp.c_str(), addr.szLocalMask.c_str())) {
            RefusePolicy("访问策略 %s[%s:%s]与终端处于同一网段中，该策略视为无效。", info.AppName, info.ipv4Addr,
                         info.dstMaskAddr);
            return -1;
        }
        flags = AUTHSERVER_FLAG_SET_HOST_ROUTE;
    }
    // The default gateway is checked before any shared state changes. A policy without flags skips
    // this and needs no default gateway.
    if (flags != 0) {
        if (TunnelMgr::Instance()->GetSysDefaultGateway() == nullptr) {
            RefusePolicy("%s:系统未设置默认网关或获取默认网关失败，访问策略 %s 不生效!", gateway.c_str(),
                         info.ipv4Addr);
            return -1;
        }
        if (isDefault) CAuthServiceState::SetGatewayMode(true);
        if (pVpnServer != nullptr) pVpnServer->SetFlag(flags);
    }
    channel->SetSp(policy);
    channel->mHost = info.ipv4Addr;
    channel->mMask = static_cast<int>(info.dstMask);
    m_channel = channel;
    bIsDefaultPolicy = isDefault;
    return 0;
}
