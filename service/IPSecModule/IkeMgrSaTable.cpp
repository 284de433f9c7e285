// The SA table: ESP security associations keyed by SPI, each bound to its
// gateway session, outbound ones put into the two slots of their policies.
#include "IkeMgr.h"

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "EngineTcUtility.h"
#include "IPSecAuthServer.h"
#include "LockGuard.h"
#include "v4_error.h"

#include <TvnLog.h>

#include <list>

namespace {

// Integrity ids the ESP path can check: HMAC-MD5, HMAC-SHA1, HMAC-SM3.
bool HasIntegrity(uint16_t intAlg) { return intAlg == 1 || intAlg == 2 || intAlg == 20; }

const char* DirectionText(int direction) { return direction == IKE_DIRECTION_OUT ? "out" : "in"; }

}  // namespace

// Runs when the last shared pointer goes, which may be after the SA left the table and its slots:
// a thread still working on a packet holds one, so the session key is not closed under it.
EQG_SA::~EQG_SA()
{
    TvnWriteLog(V4LOG_DEBUG, "release sa-spi:%lx, encSessionKey.hSessionKey:%p", static_cast<unsigned long>(spi),
                encSessionKey.hSessionKey);
    CEngineTcUtility::Instance()->CloseSessionKey(&encSessionKey);
}

// Finds the IPSec session for a gateway address, or an empty reference. A direct hit by address
// wins; if there is none, or it is a session of another kind, the IPSec sessions are searched for
// one whose negotiation state is set and whose configuration knows the address.
CAuthServerRef IkeMgr::GatewaySession(const char* addr)
{
    CAuthClientService* svc = CAuthClientService::Instance();
    CAuthServerRef cur = svc->GetAuthServerRefByAddr(addr);
    if (dynamic_cast<IPSecAuthServer*>(cur.get()) != nullptr) return cur;
    std::list<CAuthServerRef> sessions;
    svc->GetIPSecServerRefs(sessions);
    for (const CAuthServerRef& s : sessions) {
        auto* ps = dynamic_cast<IPSecAuthServer*>(s.get());
        if (ps != nullptr && ps->m_ServerIkeState != IKE_SV_NONE && ps->GetIpSecConfByIP(addr)) return s;
    }
    return CAuthServerRef();
}

int IkeMgr::AddSaCheckForSvrid(IPSecEspSaPtr& sa)
{
    // The gateway is the far end of the tunnel: the destination of an outbound SA, the source of
    // an inbound one.
    const char* gateway = sa->direction == IKE_DIRECTION_OUT ? sa->dst : sa->src;
    // powner is a plain pointer into the object ownerHold keeps alive, so the two must be set
    // together.
    sa->ownerHold = GatewaySession(gateway);
    sa->powner = dynamic_cast<IPSecAuthServer*>(sa->ownerHold.get());
    if (sa->powner != nullptr) return 0;
    TvnWriteLog(V4LOG_ERROR, "IkeMgr Find AuthServer for %s failed", gateway);
    return V4_E_IPSEC_SA_CHECK_SVRID_ERROR;
}

// Binds an outbound SA to the outbound policies that share its reqid, and fails if there is none.
// The policy therefore has to be added before its SA.
int IkeMgr::AddSaCheckForSp(IPSecEspSaPtr& sa)
{
    int result = V4_E_IPSEC_SA_CHECK_SP_ERROR;
    V4Lock_Guard g(mSpMapKeyLock);
    for (auto& entry : mSpMapKey) {
        EQG_SP* sp = entry.second.get();
        if (sp->reqid != sa->reqid || sp->direction != IKE_DIRECTION_OUT) continue;
        // Picks the slot not in use: state -1 gives 0, 0 gives 1 and 1 gives 0. The new SA becomes
        // current at once, while the previous one stays in the other slot until it is removed or
        // overwritten by the next SA.
        int slot = (sp->sp_state + 1) % 2;
        sp->sa[slot] = sa;
        sp->sp_state = slot;
        sp->powner = sa->powner;
        sp->ownerHold = sa->ownerHold;
        TvnWriteLog(V4LOG_DEBUG, "IkeMgr bind sa spi:%lx (%s) to policy key:%llu slot:%d",
                    static_cast<unsigned long>(sa->spi), DirectionText(sa->direction),
                    static_cast<unsigned long long>(sp->key), slot);
        PushSessionEvent(sa->powner, IPSEC_I_SP_ADD);
        result = 0;
    }
    return result;
}

// Checks the SA, ties it to its session, imports its key, shows it to the policies and then files
// it by SPI. A refusal for key length or integrity happens before the table is touched.
int IkeMgr::AddSa(IPSecEspSaPtr& sa)
{
    if (!sa) return V4_E_PARAMETER_INVALID;
    // Keys longer than the record holds, and SAs whose packets nothing
    // could authenticate, are refused: the negotiation then fails.
    if (sa->enc_key_len > EQG_KEY_MAX || sa->int_key_len > EQG_KEY_MAX) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr AddSa refused spi:%lx, key too long (%u, %u)",
                    static_cast<unsigned long>(sa->spi), sa->enc_key_len, sa->int_key_len);
        return V4_E_PARAMETER_INVALID;
    }
    if (!HasIntegrity(sa->int_alg)) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr AddSa refused spi:%lx, no integrity algorithm (int_alg:%d)",
                    static_cast<unsigned long>(sa->spi), sa->int_alg);
        return V4_E_PARAMETER_INVALID;
    }
    // Held to the end, with the policy lock taken inside it by AddSaCheckForSp. Code needing both
    // locks must keep this order, or two threads could block each other. The lock must also allow
    // the same thread to take it again, as IsAuthServerSaReady does below.
    V4Lock_Guard g(mSaMapSpiLock);
    int result = AddSaCheckForSvrid(sa);
    if (result != 0) {
        TvnWriteLog(V4LOG_ERROR, "IKeMgr SA find authserver fail, direction=%d, src=%s, dst=%s", sa->direction,
                    sa->src, sa->dst);
    } else if (!CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableSM4SoftEncrpty) {
        // The session key exists before a policy slot shows the SA to the
        // sending threads, which read it without a lock.
        sa->encSessionKey.bFlag = sa->direction == IKE_DIRECTION_OUT ? 1 : 2;
        CEngineTcUtility::Instance()->ImportSessionKey(reinterpret_cast<const char*>(sa->p_enc_key),
                                                       sa->enc_key_len, &sa->encSessionKey);
    }
    if (result == 0 && sa->direction == IKE_DIRECTION_OUT && AddSaCheckForSp(sa) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IKeMgr add to to policymanager fail, direction=%d, src=%s, dst=%s", sa->direction,
                    sa->src, sa->dst);
        result = V4_E_IPSEC_SA_CHECK_SP_ERROR;
    }
    if (result == 0) {
        TvnWriteLog(V4LOG_DEBUG, "IkeMgr IPSec_Add_SA: direction:%d, src:%s, dst:%s", sa->direction, sa->src,
                    sa->dst);
    }
    // An SA already filed under this SPI is replaced.
    mSaMapSpi[sa->spi] = sa;
    // Asked after the insertion, since the count must include this SA. The event marks the first
    // outbound SA of the session; during a rekey the old one is still filed, the count is 2 and no
    // event goes out.
    if (sa->direction == IKE_DIRECTION_OUT && sa->powner != nullptr && IsAuthServerSaReady(sa->powner)) {
        PushSessionEvent(sa->powner, IPSEC_I_SA_READY);
    }
    return result;
}

// Takes an outbound SA out of the policy slots that hold it, matching by SPI, and repairs sp_state
// so that it does not point at an empty slot. Inbound SAs sit in no slot, so there is nothing to
// do for them.
int IkeMgr::InvalidEspSP(IPSecEspSaPtr& sa)
{
    if (sa->direction != IKE_DIRECTION_OUT) return 0;
    V4Lock_Guard g(mSpMapKeyLock);
    for (auto& entry : mSpMapKey) {
        EQG_SP* sp = entry.second.get();
        if (sp->reqid != sa->reqid || sp->direction != IKE_DIRECTION_OUT) continue;
        for (IPSecEspSaPtr& slot : sp->sa) {
            if (!slot || slot->spi != sa->spi) continue;
            slot.reset();
            TvnWriteLog(V4LOG_DEBUG,
                        "IkeMgr invalid sp, sa map size:%zu, key:%llu, policy_id:%u, reqid:%u, src_ts:%s, dst_ts:%s",
                        mSaMapSpi.size(), static_cast<unsigned long long>(sp->key), sp->policy_id, sp->reqid,
                        sp->src_ts, sp->dst_ts);
        }
        int cur = sp->sp_state;
        if (!sp->sa[0] && !sp->sa[1]) {
            // Back to the state before the first SA: PackEspBySa answers that it would block, and
            // the next SA goes into slot 0.
            sp->sp_state = -1;
        } else if (cur >= 0 && !sp->sa[cur]) {
            // The other slot still holds a live SA: traffic moves to it
            // rather than stopping until the next SA arrives.
            sp->sp_state = 1 - cur;
        }
    }
    return 0;
}

int IkeMgr::RemoveSaCheckForSp(IPSecEspSaPtr& sa)
{
    if (!sa) return V4_E_IPSEC_SA_CHECK_SP_ERROR;
    return InvalidEspSP(sa);
}

// Clears the policy slots, drops the table entry and reports the session when it counts as empty.
// An empty table answers 0, an unknown SPI in a filled table -1.
int IkeMgr::RemoveSaBySpi(unsigned int spi)
{
    IPSecAuthServer* owner = nullptr;
    CAuthServerRef hold;  // the SA that kept the session alive is gone
    {
        V4Lock_Guard g(mSaMapSpiLock);
        if (mSaMapSpi.empty()) {
            TvnWriteLog(V4LOG_ERROR, "IKEMgr Remove SA meet fatal error,sa map is empty");
            return 0;
        }
        auto it = mSaMapSpi.find(spi);
        if (it == mSaMapSpi.end()) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec RemoveSaBySpi no spi:%lu", static_cast<unsigned long>(spi));
            return -1;
        }
        IPSecEspSaPtr sa = it->second;
        // The slots are cleared before the table entry, so senders stop picking the SA first. A
        // packet already being sealed finishes with its own reference.
        InvalidEspSP(sa);
        mSaMapSpi.erase(it);
        owner = sa->powner;
        // Asked after the erase, so the removed SA is no longer counted.
        if (owner == nullptr || !IsAuthServerSaEmpty(owner)) return 0;
        hold = sa->ownerHold;
    }
    TvnWriteLog(V4LOG_INFO, "%s sa empty", owner->server_name().c_str());
    PushSessionEvent(owner, IPSEC_I_SA_EMPTY);
    return 0;
}

// The returned pointer stays usable after the lock is released, even if the SA is removed in the
// meantime.
IPSecEspSaPtr IkeMgr::GetSaBySpi(unsigned int spi)
{
    V4Lock_Guard g(mSaMapSpiLock);
    auto it = mSaMapSpi.find(spi);
    return it == mSaMapSpi.end() ? nullptr : it->second;
}

size_t IkeMgr::SaCount()
{
    V4Lock_Guard g(mSaMapSpiLock);
    return mSaMapSpi.size();
}

bool IkeMgr::IsAuthServerSaReady(IAuthServer* svr)
{
    if (svr == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::IsAuthServerSaReady svr is null");
        return false;
    }
    V4Lock_Guard g(mSaMapSpiLock);
    int outbound = 0;
    for (auto& entry : mSaMapSpi) {
        const EQG_SA* sa = entry.second.get();
        if (sa->direction == IKE_DIRECTION_OUT && static_cast<IAuthServer*>(sa->powner) == svr) ++outbound;
    }
    // Exactly one, not at least one: this is true for the first outbound SA and false again once a
    // second is filed beside it.
    return outbound == 1;
}

bool IkeMgr::IsAuthServerSaEmpty(IAuthServer* svr)
{
    if (svr == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::IsAuthServerSaEmpty svr is null");
        // Without a session there is nothing left to tear down, so null counts as empty, whereas
        // IsAuthServerSaReady answers false for it.
        return true;
    }
    V4Lock_Guard g(mSaMapSpiLock);
    int owned = 0;
    for (auto& entry : mSaMapSpi) {
        if (static_cast<IAuthServer*>(entry.second->powner) == svr) ++owned;
    }
    // The threshold is one, not zero: with one inbound and one outbound SA, removing either
    // already makes this true. Removing the other makes it true a second time.
    return owned <= 1;
}
