/*
 * Holds three rule lists and a default rule, and answers from them which gateway or tunnel channel
 * serves a flow. Both lookups try their flow cache first, then the list, and cache just the
 * answers they found; the tunnel lookup also falls back on the default rule. One mutex guards
 * lists, caches and default rule. Cached entries name their rule by a plain pointer, so a removal
 * keeps references to the withdrawn rules in a vector, purges the caches under the same hold of
 * the lock, and lets the rules go afterwards.
 */
#include "PolicyManager.h"

#include <TvnLog.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "ChannelBase.h"

namespace {

bool IsZero(const uint8_t* a, int len)
{
    return std::all_of(a, a + len, [](uint8_t b) { return b == 0; });
}

// Compares whole keys, up to the 256 bytes of the key field: "app1" does not match "app10",
// because the terminator differs from the '0'.
bool KeyIs(const IPolicy& p, const char* key) { return strncmp(p.getPolicyKey(), key, sizeof(PolicyInfo::key)) == 0; }

// Both ends belong to the range: 80-443 takes 80 and 443 but not 444. Equal ends give a single
// port, and a start above the end matches nothing.
bool InRange(const CPolicyIndex::Fields& rule, uint16_t port) { return rule.startPort <= port && port <= rule.endPort; }

}  // namespace

PolicyManager* PolicyManager::Instance()
{
    // Created on the first call and not deleted here, so the table does not vanish under threads
    // still running when the process exits.
    static PolicyManager* self = new PolicyManager();
    return self;
}

PolicyManager::~PolicyManager()
{
    // Declared before the guard and so destroyed after it: the references taken from the lists are
    // dropped once the mutex is free. The other removals rely on the same order.
    std::vector<IPolicyPTR> removed;
    std::lock_guard<std::mutex> g(m_mutex);
    m_appCache.Clear();
    m_tunnelCache.Clear();
    m_appList.Clear(removed);
    m_tunnelList.Clear(removed);
    m_rverseList.Clear(removed);
    m_pdefaultPolicy.reset();
}

CPolicyIndex* PolicyManager::GetPolicyListByType(int proxyType)
{
    switch (proxyType) {
    case APP_PROXY: return &m_appList;
    case TUN_PROXY:
    // Tunnel and IPSec rules share one list, so they compete for an address in a single search;
    // Lookup tells them apart by the rule's proxyType.
    case IPSEC_PROXY: return &m_tunnelList;
    case REVERSE_PROXY: return &m_rverseList;
    default: TvnWriteLog(V4LOG_ERROR, "invalid proxyType =%d", proxyType); return nullptr;
    }
}

void PolicyManager::AddPolicy(const IPolicyPTR& policy)
{
    if (!policy) return;
    int type = policy->GetPolicyType();
    // The list can be chosen without the lock, since the three lists are members whose addresses
    // do not change; their contents need it.
    CPolicyIndex* list = GetPolicyListByType(type);
    if (list == nullptr) return;
    {
        // The logs are written outside the table's lock.
        std::lock_guard<std::mutex> g(m_mutex);
        list->Add(policy);
    }
    TvnWriteLog(V4LOG_DEBUG, "AddPolicy type %s:%s", ProxyTypeName(type), policy->tostring().c_str());
}

void PolicyManager::SetDefaultPolicy(const IPolicyPTR& policy)
{
    // Keeps the replaced rule alive until its cached answers are gone and the lock is released. A
    // null policy just clears the default.
    IPolicyPTR old;
    std::lock_guard<std::mutex> g(m_mutex);
    old = m_pdefaultPolicy;
    m_pdefaultPolicy = policy;
    if (old) DropCached({old});
}

bool PolicyManager::IsEnableDefaultPolicy(IAuthServer* authServer)
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_pdefaultPolicy && m_pdefaultPolicy->Owner() != authServer;
}

// Matches cached answers by rule address. The caller's vector must still hold the rules here, or a
// freed address could already belong to another rule.
void PolicyManager::DropCached(const std::vector<IPolicyPTR>& rules)
{
    if (rules.empty()) return;
    std::set<const IPolicy*> gone;
    for (const IPolicyPTR& p : rules) gone.insert(p.get());
    m_appCache.EraseIf([&gone](const AppHit& h) { return gone.count(h.rule) != 0; });
    m_tunnelCache.EraseIf([&gone](const TunnelHit& h) { return gone.count(h.rule) != 0; });
}

void PolicyManager::RemovePolicyByKey(const char* key)
{
    TvnWriteLog(V4LOG_DEBUG, "PolicyManager remove  policy by %s!", key ? key : "");
    if (key == nullptr || key[0] == '\0') return;
    std::vector<IPolicyPTR> removed;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // The default rule is tried first; when its key matches, a tunnel rule of the same key
        // stays filed.
        if (m_pdefaultPolicy && KeyIs(*m_pdefaultPolicy, key)) {
            removed.push_back(m_pdefaultPolicy);
            m_pdefaultPolicy.reset();
        } else {
            m_tunnelList.Remove([key](const IPolicy& p) { return KeyIs(p, key); }, true, removed);
        }
        for (const IPolicyPTR& p : removed) {
            // Lookup discards a cached channel that is dirty, so flows cached through other rules
            // on this channel are looked up again too.
            CChannelBasePTR ch = p->getTunnelChannel();
            if (ch) ch->SetDirty();
        }
        DropCached(removed);
    }
    for (const IPolicyPTR& p : removed) TvnWriteLog(V4LOG_DEBUG, "PolicyManager remove  policy %s!", p->tostring().c_str());
}

void PolicyManager::RemovePolicyByServer(IAuthServer* authServer)
{
    if (authServer == nullptr) return;
    TvnWriteLog(V4LOG_INFO, "PolicyManager remove all %s policy!", authServer->tostring().c_str());
    auto owned = [authServer](const IPolicy& p) { return p.Owner() == authServer; };
    std::vector<IPolicyPTR> removed;
    {
        // One hold of the lock for caches and lists: a lookup between the
        // two would cache the rules being removed again.
        std::lock_guard<std::mutex> g(m_mutex);
        m_appCache.EraseIf([authServer](const AppHit& h) { return h.server == authServer; });
        // Goes by the channel's gateway, not by the rule, so answers that came from the default
        // rule, which is not removed, are dropped as well.
        m_tunnelCache.EraseIf([authServer](const TunnelHit& h) { return h.channel->m_authServer == authServer; });
        for (CPolicyIndex* list : {&m_appList, &m_rverseList, &m_tunnelList}) list->Remove(owned, false, removed);
        DropCached(removed);
    }
    for (const IPolicyPTR& p : removed) TvnWriteLog(V4LOG_DEBUG, "delete policy %s", p->tostring().c_str());
}

// Clears the gateway's rules from the one list behind proxyType. As types 3 and 4 share a list,
// asking for either removes both its tunnel and its IPSec rules.
void PolicyManager::RmListPolicyByAuthServer(int proxyType, IAuthServer* authServer)
{
    std::vector<IPolicyPTR> removed;
    CPolicyIndex* list = GetPolicyListByType(proxyType);
    if (list == nullptr) return;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        list->Remove([authServer](const IPolicy& p) { return p.Owner() == authServer; }, false, removed);
        DropCached(removed);
    }
    for (const IPolicyPTR& p : removed) TvnWriteLog(V4LOG_DEBUG, "delete policy %s", p->tostring().c_str());
}

void PolicyManager::RemovePolicies(const std::vector<IPolicyPTR>& rules)
{
    if (rules.empty()) return;
    std::set<const IPolicy*> gone;
    for (const IPolicyPTR& p : rules) gone.insert(p.get());
    // Compares objects, not keys: another rule with an equal key stays. The default rule is in
    // none of the lists and is not touched.
    auto listed = [&gone](const IPolicy& p) { return gone.count(&p) != 0; };
    std::vector<IPolicyPTR> removed;
    std::lock_guard<std::mutex> g(m_mutex);
    for (CPolicyIndex* list : {&m_appList, &m_rverseList, &m_tunnelList}) list->Remove(listed, false, removed);
    DropCached(removed);
}

void PolicyManager::RmListPolicyByKey(const char* key)
{
    if (key == nullptr) return;
    auto keyed = [key](const IPolicy& p) { return KeyIs(p, key); };
    std::vector<IPolicyPTR> removed;
    bool tunnel = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_appList.Remove(keyed, true, removed);
        // The tunnel list is searched just when no application rule had the key, so one call
        // withdraws a rule from one list at most.
        if (removed.empty()) {
            m_tunnelList.Remove(keyed, true, removed);
            tunnel = true;
        }
        DropCached(removed);
    }
    if (tunnel) TvnWriteLog(V4LOG_DEBUG, "RmListPolicyByKey key:%s", key);
}

void PolicyManager::RmGateWayModeTunnelCache()
{
    std::lock_guard<std::mutex> g(m_mutex);
    // The rules stay filed; the next packet of such a flow goes through the list again and takes
    // the channel its rule gives then.
    m_tunnelCache.EraseIf([](const TunnelHit& h) {
        IAuthServer* s = h.channel->m_authServer;
        return s && s->IsEnableGatewayMode();
    });
}

void PolicyManager::ClearAllPolicyList()
{
    std::vector<IPolicyPTR> removed;
    std::lock_guard<std::mutex> g(m_mutex);
    // Caches and lists are emptied in one hold of the lock, so no lookup can see an answer whose
    // rule is already gone. Answers from the default rule go too and are found anew.
    m_appCache.Clear();
    m_tunnelCache.Clear();
    m_appList.Clear(removed);
    m_tunnelList.Clear(removed);
    m_rverseList.Clear(removed);
}

CAuthServerRef PolicyManager::GetAppAuthServer(const _stAppNetAddr& net)
{
    const CFlowCache<AppHit>::Probe flow(net);
    // Building the probe and prefetching come before the lock, which shortens the time other
    // lookups have to wait.
    m_appCache.Prefetch(flow);
    std::lock_guard<std::mutex> g(m_mutex);
    if (const AppHit* hit = m_appCache.Find(flow)) return CAuthServerRef(hit->server);
    // Protocol 255 in a rule takes any protocol. Ports count for TCP (6) and UDP (17) alone: a
    // rule for protocol 6, ports 80-443, takes TCP to 443 but not to 444, while a flow of protocol
    // 1 under a 255 rule passes whatever its port field holds.
    const CPolicyIndex::Match* r = m_appList.Find(net.u.v6, net.IsV6(), [&net](const CPolicyIndex::Fields& rule) {
        if (rule.proto != 255 && rule.proto != net.proto_) return false;
        return (net.proto_ != 6 && net.proto_ != 17) || InRange(rule, net.port_);
    });
    // A matched rule without owner ends the search with an empty answer. Neither this nor a miss
    // is cached, so a rule filed later is seen by the flow's next lookup.
    if (r == nullptr || r->policy->Owner() == nullptr) return CAuthServerRef();
    m_appCache.Put(flow, AppHit{r->policy, r->policy->Owner()});
    return CAuthServerRef(r->policy->Owner());
}

CChannelBasePTR PolicyManager::GetTunnelChannel(const _stAppNetAddr& net, bool bSrcflag)
{
    // Cached under the fields the rules were matched on: an incoming packet
    // by its source, so that another source never gets its answer.
    _stAppNetAddr key = net;
    // The rules are matched on u and port_, so for an incoming packet the source is moved into
    // those two fields; the protocol stays as it is.
    if (bSrcflag) {
        key.u = net.s;
        key.port_ = net.sport_;
    }
    const char* unserved = nullptr;  // logged outside the lock
    CChannelBasePTR ch = Lookup(key, &unserved);
    // The message serves as the format string: each one Lookup can set is a literal with a single
    // %s, filled here with the packet's original addresses.
    if (unserved) TvnWriteLog(V4LOG_ERROR, unserved, net.tostring().c_str());
    return ch;
}

// Goes from cache to tunnel list to default rule and stops at the first usable channel. A null
// unserved on return means that no matched rule lacked a channel.
CChannelBasePTR PolicyManager::Lookup(const _stAppNetAddr& key, const char** unserved)
{
    const CFlowCache<TunnelHit>::Probe flow(key);
    m_tunnelCache.Prefetch(flow);
    std::lock_guard<std::mutex> g(m_mutex);
    if (TunnelHit* hit = m_tunnelCache.Find(flow)) {
        // A dirty channel must not be handed out again: its entry is erased and the search below
        // starts afresh, perhaps finding the session's newer channel.
        if (!hit->channel->IsDirty()) return hit->channel;
        m_tunnelCache.Erase(flow);
    }
    // An all-zero address, 4 bytes for IPv4 or 16 for IPv6, gets no channel, not even that of the
    // default rule.
    if (IsZero(key.u.v6, key.IsV6() ? 16 : 4)) return CChannelBasePTR();
    // An IPSec rule matches on the address alone. A tunnel rule with 255 takes any protocol;
    // otherwise protocols must be equal, ICMP (1) then passes without ports, and TCP and UDP need
    // the port in range. Any other protocol, say 47, is carried just by an IPSec or a 255 rule.
    const CPolicyIndex::Match* r = m_tunnelList.Find(key.u.v6, key.IsV6(), [&key](const CPolicyIndex::Fields& rule) {
        if (rule.proxyType == IPSEC_PROXY) return true;
        if (rule.proxyType != TUN_PROXY) return false;
        if (rule.proto == 255) return true;
        if (rule.proto != key.proto_) return false;
        if (key.proto_ == 1) return true;
        return (key.proto_ == 6 || key.proto_ == 17) && InRange(rule, key.port_);
    });
    const IPolicy* from = nullptr;
    CChannelBasePTR ch;
    if (r) {
        ch = r->policy->getTunnelChannel();
        from = r->policy;
        // The message is set even if the default rule then supplies a channel, so the log still
        // shows that the matching rule had none.
        if (!ch) {
            const PolicyInfo& info = r->policy->getPolicyInfo();
            *unserved = info.proxyType == IPSEC_PROXY ? "%s matched ipsec policy channel is null"
                        : info.proto == 255         ? "%s matched ip protocol policy channel is null"
                                                    : "%s matched tun policy,but channel is null";
        }
    }
    if (!ch && m_pdefaultPolicy) {
        ch = m_pdefaultPolicy->getTunnelChannel();
        // The answer is filed under the rule that really gave the channel, so that withdrawing the
        // default rule also drops it.
        from = m_pdefaultPolicy.get();
    }
    if (!ch) return CChannelBasePTR();
    m_tunnelCache.Put(flow, TunnelHit{from, ch});
    return ch;
}

// Application rules are visited before tunnel rules, and the first match is kept while the walk
// goes on. Reverse mappings and the default rule are not searched.
IPolicyPTR PolicyManager::GetPolicyInfoByKey(const char* key)
{
    if (key == nullptr) return IPolicyPTR();
    IPolicyPTR found;
    auto first = [&](const IPolicyPTR& p) {
        if (!found && KeyIs(*p, key)) found = p;
    };
    std::lock_guard<std::mutex> g(m_mutex);
    m_appList.ForEach(first);
    m_tunnelList.ForEach(first);
    return found;
}

IPolicyPTR PolicyManager::GetPolicyByName(IAuthServer* authServer, const std::string& strName)
{
    IPolicyPTR found;
    auto first = [&](const IPolicyPTR& p) {
        // Names are compared within one gateway, so two gateways may use the same rule name. A
        // null authServer selects rules without owner.
        if (!found && p->Owner() == authServer && strName == p->getPolicyName()) found = p;
    };
    std::lock_guard<std::mutex> g(m_mutex);
    m_appList.ForEach(first);
    m_tunnelList.ForEach(first);
    return found;
}

IPolicyPTR PolicyManager::GetReversePolicyById(IAuthServer*, const char* ID)
{
    if (ID == nullptr) return IPolicyPTR();
    IPolicyPTR found;
    std::lock_guard<std::mutex> g(m_mutex);
    m_rverseList.ForEach([&](const IPolicyPTR& p) {
        if (!found && KeyIs(*p, ID)) found = p;
    });
    return found;
}

// Appends without clearing, so results of several lists can be joined in one. The caller holds the
// lock; a null authServer takes every rule.
void PolicyManager::AppendOwned(const CPolicyIndex& list, IAuthServer* authServer, std::list<IPolicyPTR>& out)
{
    list.ForEach([&](const IPolicyPTR& p) {
        if (authServer == nullptr || p->Owner() == authServer) out.push_back(p);
    });
}

int PolicyManager::GetSSLAppPolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy)
{
    // Null means every rule to AppendOwned, so it is stopped here; the reverse and tunnel variants
    // do the same.
    if (authServer == nullptr) return 0;
    std::lock_guard<std::mutex> g(m_mutex);
    AppendOwned(m_appList, authServer, lstProxy);
    return 0;
}

int PolicyManager::GetReversePolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy)
{
    if (authServer == nullptr) return 0;
    std::lock_guard<std::mutex> g(m_mutex);
    AppendOwned(m_rverseList, authServer, lstProxy);
    return 0;
}

int PolicyManager::GetTunPolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy)
{
    if (authServer == nullptr) return 0;
    std::lock_guard<std::mutex> g(m_mutex);
    AppendOwned(m_tunnelList, authServer, lstProxy);
    return 0;
}

int PolicyManager::GetAllPolicy(std::list<IPolicyPTR>& lstProxy)
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (const CPolicyIndex* list : {&m_appList, &m_tunnelList, &m_rverseList}) AppendOwned(*list, nullptr, lstProxy);
    return 0;
}

int PolicyManager::GetPolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy)
{
    lstProxy.clear();
    std::lock_guard<std::mutex> g(m_mutex);
    // One hold of the lock covers the three lists and the default rule, so the result is a single
    // consistent state of the table.
    for (const CPolicyIndex* list : {&m_appList, &m_tunnelList, &m_rverseList}) AppendOwned(*list, authServer, lstProxy);
    if (m_pdefaultPolicy && (authServer == nullptr || m_pdefaultPolicy->Owner() == authServer)) {
        lstProxy.push_back(m_pdefaultPolicy);
    }
    return 0;
}

int PolicyManager::GetAppServerIp(const char*, uint32_t*) { return -1; }

int PolicyManager::GetAppServerIDByAddr(char*, int, uint32_t, int) { return -1; }

size_t PolicyManager::AppCacheSize()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_appCache.Size();
}

size_t PolicyManager::TunnelCacheSize()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_tunnelCache.Size();
}

size_t PolicyManager::IndexBytes()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_appList.IndexBytes() + m_tunnelList.IndexBytes() + m_rverseList.IndexBytes();
}
