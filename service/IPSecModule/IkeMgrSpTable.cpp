// The security-policy table: policies keyed by their id, each outbound one
// filed as a tunnel policy with the policy manager and its remote network
// recorded in the session's IPSec configuration.
#include "IkeMgr.h"

#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "IPSecAuthServer.h"
#include "IPSecConfInfo.h"
#include "IPSecPolicy.h"
#include "IPSecRemoteNets.h"
#include "LockGuard.h"
#include "PolicyManager.h"
#include "v4_error.h"

#include <TvnLog.h>

#include <algorithm>
#include <cstdio>

namespace {

void LogSp(const char* what, const EQG_SP* sp)
{
    TvnWriteLog(V4LOG_DEBUG, "IkeMgr %s: policy_id:%u, direction:%d, src_ts:%s/%d, dst_ts:%s/%d, reqid:%u, key:%llu",
                what, sp->policy_id, sp->direction, sp->src_ts, sp->n_src_mask, sp->dst_ts, sp->n_dst_mask,
                sp->reqid, static_cast<unsigned long long>(sp->key));
}

// The tunnel name under which the policy's remote network is known.
std::string RemoteNetName(const EQG_SP* sp, const IPSecConfInfo* conf, IPSecAuthServer* owner)
{
    char name[256];
    // This name is the key into mapRemoteNet. With nModeConf set it carries the server id, as in
    // [[id||net/24]]; otherwise that part is left out, as in [[||net/24]]. A name beyond 255
    // characters is cut off.
    if (conf->nModeConf != 0) {
        snprintf(name, sizeof(name), "[[%s||%s/%d]]", owner->server_id().c_str(), sp->dst_ts, sp->n_dst_mask);
    } else {
        snprintf(name, sizeof(name), "[[||%s/%d]]", sp->dst_ts, sp->n_dst_mask);
    }
    return name;
}

}  // namespace

// The key is the policy id alone, so two policies with the same id take each other's place in the
// table whatever their direction. Null gives 0.
unsigned long long IkeMgr::GetKey(const EQG_SP* sp)
{
    if (sp == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::GetKey sp is null");
        return 0;
    }
    return sp->policy_id;
}

std::string IkeMgr::GetKeyStr(IPSecEspSpPtr& sp) { return std::to_string(GetKey(sp.get())); }

// Gives a bit mask: 1 for a wrong mode, 4 for a wrong protocol, 5 for both and 0 when the policy
// fits.
int IkeMgr::AddSpCheck(IPSecEspSpPtr& sp)
{
    int result = 0;
    if (sp->mode != IKE_MODE_TUNNEL) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr check esp sp item->mode != 2 fail!!!");
        result |= 1;
    }
    if (sp->proto != IKE_PROTO_ESP) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr check esp sp item->proto != 3 fail!!!");
        result |= 4;
    }
    return result;
}

// Ties the policy to the session of its gateway, choosing the far end by direction as
// AddSaCheckForSvrid does for SAs. ownerHold keeps the object behind powner alive.
int IkeMgr::AddSpCheckForSvrid(IPSecEspSpPtr& sp)
{
    const char* gateway = sp->direction == IKE_DIRECTION_OUT ? sp->dst : sp->src;
    sp->ownerHold = GatewaySession(gateway);
    sp->powner = dynamic_cast<IPSecAuthServer*>(sp->ownerHold.get());
    if (sp->powner != nullptr) return 0;
    TvnWriteLog(V4LOG_ERROR, "IKeMgr AddSpCheckForSvrid fail, direction=%d, src=%s, dst=%s", sp->direction, sp->src,
                sp->dst);
    return V4_E_IPSEC_SA_CHECK_SVRID_ERROR;
}

// Adds a policy or replaces the one with the same id, then files its rule. This has to happen
// before the outbound SA with the same reqid arrives, because AddSa looks for the policy in this
// table.
int IkeMgr::AddSp(IPSecEspSpPtr& sp)
{
    if (!sp) return V4_E_PARAMETER_INVALID;
    AddSpCheck(sp);
    sp->keyStr = GetKeyStr(sp);
    // Must be set before the policy is filed, since the map is indexed by this value.
    sp->key = GetKey(sp.get());
    LogSp("AddSp", sp.get());
    // The session is looked up before the policy lock is taken, and a policy without one never
    // enters the table.
    if (AddSpCheckForSvrid(sp) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IKeMgr AddSp fail, policy_id=%d, direction=%d, src=%s, dst=%s", sp->policy_id,
                    sp->direction, sp->src_ts, sp->dst_ts);
        return V4_E_IPSEC_SA_CHECK_SVRID_ERROR;
    }
    V4Lock_Guard g(mSpMapKeyLock);
    auto it = mSpMapKey.find(sp->key);
    if (it != mSpMapKey.end()) {
        // The policy manager keeps the first rule of a key: the replaced
        // policy's rule goes first, or the new one would never be filed.
        UpdateIPSecPolicy(it->second, 0);
        it->second = sp;
    } else {
        mSpMapKey.emplace(sp->key, sp);
    }
    return UpdateIPSecPolicy(sp, 1);
}

// Withdraws the rule before erasing the entry, as the withdrawal still needs the policy's owner
// and name. An unknown key counts as success, so removing twice does no harm.
int IkeMgr::RemoveSpByKey(unsigned long long key)
{
    V4Lock_Guard g(mSpMapKeyLock);
    auto it = mSpMapKey.find(key);
    if (it == mSpMapKey.end()) {
        TvnWriteLog(V4LOG_DEBUG, "IkeMgr IPSec RemoveSpByKey no key:%llu", key);
        return 0;
    }
    LogSp("RemoveSpByKey", it->second.get());
    UpdateIPSecPolicy(it->second, 0);
    mSpMapKey.erase(it);
    return 0;
}

int IkeMgr::RemoveSpAll()
{
    V4Lock_Guard g(mSpMapKeyLock);
    mSpMapKey.clear();
    return 0;
}

IPSecEspSpPtr IkeMgr::GetSpByKey(unsigned long long key)
{
    V4Lock_Guard g(mSpMapKeyLock);
    auto it = mSpMapKey.find(key);
    return it == mSpMapKey.end() ? nullptr : it->second;
}

// Time in seconds of the last packet sealed or opened under the policy, or 0 if the policy is
// unknown or its SAs have not been used. With two SAs last used at 1000 and 1060 the answer is
// 1060.
uint32_t IkeMgr::PolicyLastUse(unsigned long long key)
{
    IPSecEspSpPtr sp = GetSpByKey(key);
    if (!sp) return 0;
    uint32_t latest = 0;
    auto take = [&latest](const IPSecEspSaPtr& sa) {
        if (sa) latest = std::max(latest, sa->lastUse.load(std::memory_order_relaxed));
    };
    if (sp->direction == IKE_DIRECTION_OUT) {
        V4Lock_Guard g(mSpMapKeyLock);
        // Both slots count, since during a rekey the older SA may have carried the latest packet.
        for (const IPSecEspSaPtr& sa : sp->sa) take(sa);
        return latest;
    }
    // AddSaCheckForSp fills slots of outbound policies alone, so the SAs of an inbound one are
    // found by reqid in the SA table. The policy lock is not held here, which avoids taking the
    // two locks in the opposite order to AddSa.
    V4Lock_Guard g(mSaMapSpiLock);
    for (const auto& entry : mSaMapSpi) {
        if (entry.second->reqid == sp->reqid && entry.second->direction == IKE_DIRECTION_IN) take(entry.second);
    }
    return latest;
}

size_t IkeMgr::SpCount()
{
    V4Lock_Guard g(mSpMapKeyLock);
    return mSpMapKey.size();
}

IPSecEspSaPtr IkeMgr::GetCurSa(IPSecEspSpPtr& sp)
{
    int state = -1;
    return GetCurSa(sp, state);
}

// Reads the state and its slot under one lock, so they belong together even while AddSa switches
// slots. The state is handed out as well, letting the caller tell a policy without an SA (-1) from
// an empty slot.
IPSecEspSaPtr IkeMgr::GetCurSa(IPSecEspSpPtr& sp, int& state)
{
    state = -1;
    if (!sp) return nullptr;
    V4Lock_Guard g(mSpMapKeyLock);
    state = sp->sp_state;
    return state < 0 || state > 1 ? nullptr : sp->sa[state];
}

// Files the rule of an outbound policy (state 1) or withdraws it (state 0), then brings the
// session's remote networks into line. Inbound policies have no rule and return at once. AddSp and
// RemoveSpByKey call it with the policy lock held, so the lock on the networks is taken inside
// that one.
int IkeMgr::UpdateIPSecPolicy(IPSecEspSpPtr& sp, int state)
{
    if (!sp) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr UpdateIPSecPolicy fail, sp is NULL");
        return 0;
    }
    if (sp->direction != IKE_DIRECTION_OUT) return 0;
    IPSecAuthServer* owner = sp->powner;
    if (owner == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr UpdateIPSecPolicy ps is null");
        return 0;
    }
    if (state == 1) {
        int ret = AddPolicy(sp);
        if (ret != 0) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr UpdateIPSecPolicy %s policy for %s fail!", "add",
                        owner->server_id().c_str());
            // The networks are left as they were when the rule could not be filed.
            return ret;
        }
    } else {
        RemovePolicy(sp);
    }
    IPSecConfInfoPtr conf = owner->GetIPSecConfInfo();
    if (!conf) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr UpdateIPSecPolicy GetIPSecConf fail, server:%s", owner->server_name().c_str());
        return V4_E_INNER_DATA_ERROR;
    }
    // Built once and then kept in the policy, so that the later removal looks up the same name
    // under which the network was entered.
    if (sp->name.empty()) sp->name = RemoteNetName(sp.get(), conf.get(), owner);
    // The session and the negotiation read the networks on other threads.
    std::lock_guard<std::mutex> nets(ipsecnets::Lock());
    auto net = conf->mapRemoteNet.find(sp->name);
    // With nModeConf 0 the networks are expected in the map already, and just their state is
    // switched between 1 and 0. Otherwise the policies themselves enter and erase them: adding
    // inserts a missing entry and leaves an existing one alone, removing deletes it.
    if (conf->nModeConf == 0 || state == 0) {
        if (net == conf->mapRemoteNet.end()) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr UpdateIPSecPolicy find remote net fail, name:%s", sp->name.c_str());
            // A missing network is logged but is no error; the rule filed or withdrawn above stays
            // as it is.
            return 0;
        }
        if (conf->nModeConf == 0) {
            net->second.state = state;
        } else {
            TvnWriteLog(V4LOG_DEBUG, "IkeMgr UpdateIPSecPolicy: delete remote subnet modeconf:%d, name:%s, subnet %s",
                        conf->nModeConf, sp->name.c_str(), net->second.net.c_str());
            conf->mapRemoteNet.erase(net);
        }
    } else if (net == conf->mapRemoteNet.end()) {
        _st_IPSecRmoteNet entry;
        entry.state = 1;
        entry.net = std::string(sp->dst_ts) + "/" + std::to_string(sp->n_dst_mask);
        entry.name = sp->name;
        TvnWriteLog(V4LOG_DEBUG, "IkeMgr UpdateIPSecPolicy: add remote subnet modeconf:%d, name:%s, subnet %s",
                    conf->nModeConf, sp->name.c_str(), entry.net.c_str());
        conf->mapRemoteNet.emplace(sp->name, entry);
    }
    TvnWriteLog(V4LOG_DEBUG, "IkeMgr UpdateIPSecPolicy ok, modeconf:%d, name:%s, state:%d, key:%llu", conf->nModeConf,
                sp->name.c_str(), state, static_cast<unsigned long long>(sp->key));
    return 0;
}

// Builds the rule object from the policy and the session's configuration and hands it to the
// policy manager.
int IkeMgr::AddPolicy(IPSecEspSpPtr& sp)
{
    if (!sp || sp->powner == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr AddPolicy ps is null");
        return V4_E_PARAMETER_INVALID;
    }
    if (sp->direction != IKE_DIRECTION_OUT) return 0;
    IPSecConfInfoPtr conf = sp->powner->GetIPSecConfInfo();
    auto policy = std::make_shared<IPSecPolicy>();
    policy->SetOwner(sp->powner);
    // In gateway mode the manager's tunnel cache is dropped before the new rule is filed.
    if (CAuthServiceState::IsEanbleGatewayMode()) PolicyManager::Instance()->RmGateWayModeTunnelCache();
    int ret = policy->InitPolicy(sp, conf.get());
    // A rule that could not be set up is not filed, and its error goes back through
    // UpdateIPSecPolicy to the caller of AddSp.
    if (ret != 0) return ret;
    // bIsDefaultPolicy is read after InitPolicy has run. A default rule is set as the manager's
    // default instead of joining the others.
    if (policy->bIsDefaultPolicy) {
        PolicyManager::Instance()->SetDefaultPolicy(policy);
    } else {
        PolicyManager::Instance()->AddPolicy(policy);
    }
    return 0;
}

int IkeMgr::RemovePolicy(IPSecEspSpPtr& sp)
{
    // The manager is asked by the key in text form, derived again from the policy id and so equal
    // to the keyStr that AddSp stored.
    if (sp) PolicyManager::Instance()->RemovePolicyByKey(GetKeyStr(sp).c_str());
    return 0;
}
