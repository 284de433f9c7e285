// Registry, factories, start and stop of the client service.
#include "v4_error.h"
#include "AuthClientService.h"

#include <TvnLog.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "AuthServiceState.h"
#include "AutoAuthTrigger.h"
#include "DevCtl.h"
#include "EngineTcUtility.h"
#include "LockGuard.h"
#include "ServerConfigStorage.h"
#include "SessionEvents.h"
#include "SessionTimeoutTrigger.h"

namespace {

// a before b in the sorted list: masters first, then by login time.
bool qg_authserrvercompare(const CAuthServerRef& a, const CAuthServerRef& b)
{
    // Two masters compare as equal whatever their login times, because !b->IsMasterServer() is
    // then false; a sort needs that, as neither may come before the other.
    if (a->IsMasterServer()) return !b->IsMasterServer();
    if (b->IsMasterServer()) return false;
    return a->GetLoginTime() < b->GetLoginTime();
}

}  // namespace

CAuthClientService* CAuthClientService::Instance()
{
    // The object is created once on first use and is not deleted, so it stays usable while other
    // statics are being destroyed at exit.
    static CAuthClientService* self = new CAuthClientService();
    return self;
}

// Both vectors get SVC_END empty makers, so a protocol number is used directly as an index and an
// empty maker means that none is registered.
CAuthClientService::CAuthClientService() : m_makers(SVC_END), m_protocolMethods(SVC_END)
{
    m_AuthServiceLocks.Name("AuthClientServiceLock");
}

void CAuthClientService::SetAuthServerMaker(int protocol, AuthServerMaker maker)
{
    // Both bounds are exclusive. A number outside them would index past the vector or hit the idle
    // slot, so it is ignored without a log entry.
    if (protocol <= SVC_IDLE || protocol >= SVC_END) return;
    V4Lock_Guard g(m_ListLock);
    m_makers[protocol] = std::move(maker);
}

void CAuthClientService::SetProtocolMethodMaker(int protocol, AuthMethodMaker maker)
{
    if (protocol <= SVC_IDLE || protocol >= SVC_END) return;
    V4Lock_Guard g(m_ListLock);
    m_protocolMethods[protocol] = std::move(maker);
}

void CAuthClientService::SetLoginMethodMaker(int authType, AuthMethodMaker maker)
{
    V4Lock_Guard g(m_ListLock);
    // An empty maker removes the login type, so the map holds only callable makers and a missing
    // key is the one sign of an unsupported type.
    if (maker) {
        m_loginMethods[authType] = std::move(maker);
    } else {
        m_loginMethods.erase(authType);
    }
}

IAuthServer* CAuthClientService::MakeAuthServer(AuthServerInfo* info)
{
    if (info == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "AuthClientService::MakeAuthServer failed,para is null");
        return nullptr;
    }
    TvnWriteLog(V4LOG_INFO, "AuthClientService::MakeAuthServer %s %s", StrAuthProtoCol(info->nProtocol).c_str(),
                info->tostring().c_str());
    // The maker is copied under the lock and called after it, so replacing a maker meanwhile does
    // not disturb this call. A caller that already holds the lock, such as GetAuthServerRefByID,
    // still holds it while the maker runs.
    AuthServerMaker maker;
    if (info->nProtocol > SVC_IDLE && info->nProtocol < SVC_END) {
        V4Lock_Guard g(m_ListLock);
        maker = m_makers[info->nProtocol];
    }
    IAuthServer* ps = maker ? maker(info) : nullptr;
    if (ps == nullptr) TvnWriteLog(V4LOG_ERROR, "CAuthClientService::MakeAuthServer failed, Protocol=%d", info->nProtocol);
    return ps;
}

IAuthMethodPTR CAuthClientService::MakeAuthMethod(_st_UserCredential* pcred)
{
    if (pcred == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CAuthClientService::MakeAuthMethod failed,para is null");
        return IAuthMethodPTR();
    }
    AuthMethodMaker maker;
    {
        V4Lock_Guard g(m_ListLock);
        // The protocol's own method wins; the login type is looked up only if that slot is empty
        // or nSvcType is out of range.
        if (pcred->nSvcType > SVC_IDLE && pcred->nSvcType < SVC_END) maker = m_protocolMethods[pcred->nSvcType];
        if (!maker) {
            auto it = m_loginMethods.find(pcred->nAuthType);
            if (it != m_loginMethods.end()) maker = it->second;
        }
    }
    if (!maker) {
        TvnWriteLog(V4LOG_ERROR, "CAuthClientService::MakeAuthMethod failed, authtype=%d", pcred->nAuthType);
        return IAuthMethodPTR();
    }
    return maker(pcred);
}

std::vector<CAuthServerRef> CAuthClientService::Snapshot()
{
    V4Lock_Guard g(m_ListLock);
    std::vector<CAuthServerRef> out;
    out.reserve(m_ServerList.size());
    // Each reference is counted while the lock still protects the list, so a session unlisted a
    // moment later stays alive until the caller drops its snapshot.
    for (IAuthServer* ps : m_ServerList) out.emplace_back(ps);
    return out;
}

// The match runs under the registry lock, so it should stay short and must not wait on a gateway.
// The returned pointer carries no reference of its own.
IAuthServer* CAuthClientService::FindFirst(const std::function<bool(IAuthServer*)>& match)
{
    V4Lock_Guard g(m_ListLock);
    for (IAuthServer* ps : m_ServerList) {
        if (match(ps)) return ps;
    }
    return nullptr;
}

CAuthServerRef CAuthClientService::GetAuthServerRefByID(const std::string& id)
{
    // Held across lookup, build and insert, so two threads asking for the same unlisted ID cannot
    // build two sessions. MakeAuthServer and AddAuthServer take this lock again on the same
    // thread, so it has to stay re-enterable.
    V4Lock_Guard g(m_ListLock);
    auto listed = m_byId.find(id);
    if (listed != m_byId.end()) return CAuthServerRef(listed->second);
    // A copy: the store frees its records whenever the list is rebuilt.
    AuthServerInfo info;
    if (!CServerConfigStorage::Instance()->CopyVPNServerByID(id, info)) {
        TvnWriteLog(V4LOG_DEBUG, "CAuthClientService:FindVPNServerByID failed,id=%s", id.c_str());
        return CAuthServerRef();
    }
    IAuthServer* ps = MakeAuthServer(&info);
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CAuthClientService:MakeAuthServer failed,id=%s", id.c_str());
        return CAuthServerRef();
    }
    // On success the registry takes over the reference that came with the new session, and the
    // returned reference is an extra one. On refusal that first reference is still ours, and
    // Release gives it back.
    if (!AddAuthServer(ps)) {
        ps->Release();
        return CAuthServerRef();
    }
    return CAuthServerRef(ps);
}

// The temporary reference ends with this statement, so the returned pointer relies on the
// registry's reference. Code that keeps the session for longer should use GetAuthServerRefByID.
IAuthServer* CAuthClientService::GetAuthServerByID(const std::string& id) { return GetAuthServerRefByID(id).get(); }

bool CAuthClientService::AddAuthServer(IAuthServer* ps)
{
    if (ps == nullptr) return false;
    V4Lock_Guard g(m_ListLock);
    std::string id = ps->server_id();
    // The map insert doubles as the duplicate check and comes before the list is touched, so a
    // refused session leaves both containers unchanged. No reference is added here: on true the
    // registry owns the caller's, on false the caller keeps it.
    if (!m_byId.emplace(id, ps).second) return false;
    m_ServerList.push_back(ps);
    return true;
}

bool CAuthClientService::IsExistAuthServer(const std::string& id)
{
    V4Lock_Guard g(m_ListLock);
    return m_byId.count(id) != 0;
}

CAuthServerRef CAuthClientService::Unlist(const std::string& id)
{
    V4Lock_Guard g(m_ListLock);
    for (auto it = m_ServerList.begin(); it != m_ServerList.end(); ++it) {
        if ((*it)->server_id() != id) continue;
        // Taken before the list's reference is released. In the other order the count could reach
        // zero and destroy the session that ClearDefaultServer and the caller still use.
        CAuthServerRef ref(*it);
        (*it)->Release();
        m_ServerList.erase(it);
        m_byId.erase(id);
        // Done under the same lock as the removal, so a default pointer does not outlast the
        // listing of its session.
        ClearDefaultServer(ref.get());
        return ref;
    }
    return CAuthServerRef();
}

// A deleted gateway that never logged in withdrew nothing: the rules other
// gateways filed for it go with it.
void CAuthClientService::DeleteAuthServer(const std::string& id)
{
    // Off the registry first, then logged out: the exchange with the gateway runs without the
    // registry lock, and new lookups no longer find the session. The local reference keeps it
    // alive until the listeners have been told.
    CAuthServerRef ps = Unlist(id);
    if (!ps) return;
    ps->Logout(true);
    CSessionEvents::Instance()->Publish(SESSION_EVENT_REMOVED, ps.get());
}

void CAuthClientService::DeleteServerByID(const std::string& id)
{
    // Follows the same steps as DeleteAuthServer and differs only in the flag given to Logout.
    CAuthServerRef ps = Unlist(id);
    if (!ps) return;
    ps->Logout(false);
    CSessionEvents::Instance()->Publish(SESSION_EVENT_REMOVED, ps.get());
}

std::vector<CAuthServerRef> CAuthClientService::BulkLogoutOrder()
{
    std::vector<CAuthServerRef> sessions = Snapshot();
    // Sorting ascending and then reversing gives the wanted order. A master M and two others
    // logged in at 100 and 200 sort to M, 100, 200 and reverse to 200, 100, M. Sessions that
    // compare equal end up in the reverse of their list order.
    std::stable_sort(sessions.begin(), sessions.end(), qg_authserrvercompare);
    std::reverse(sessions.begin(), sessions.end());
    return sessions;
}

void CAuthClientService::LogoutAllInBulkOrder()
{
    // A gateway never logged in (or already out) has nothing to take down:
    // logging out each of many idle gateways told every one of them to the
    // desktop program and recounted the whole list, so a stop grew with the
    // square of the gateways.
    for (const CAuthServerRef& ps : BulkLogoutOrder()) {
        // Both conditions are needed: a session that is no longer authenticated but still has its
        // host route goes through Logout too.
        if (ps->GetAuthStatus() == E_SVR_AS_UNAUTHED && !ps->IsHostRouteAdded()) continue;
        ps->Logout(false);
    }
}

void CAuthClientService::ClearAllServer()
{
    std::string stars(46, '*');
    TvnWriteLog(V4LOG_INFO, "%s", stars.c_str());
    TvnWriteLog(V4LOG_INFO, "CAuthClientService::ClearAllServer");
    TvnWriteLog(V4LOG_INFO, "%s", stars.c_str());
    // Runs while the sessions are still listed, so code reached from a logout can find them by ID.
    // The registry is emptied only afterwards.
    LogoutAllInBulkOrder();
    CSessionEvents::Instance()->Publish(SESSION_EVENT_IPSEC_IDLE);
    std::list<IAuthServer*> gone;
    {
        V4Lock_Guard g(m_ListLock);
        // The swap moves the list's references into the local list in one step, so publishing and
        // releasing happen outside the lock. The map and both defaults are cleared in the same
        // locked block, which keeps all four in agreement.
        gone.swap(m_ServerList);
        m_byId.clear();
        m_pDefaultSSLServer = nullptr;
        m_pDefaultUASServer = nullptr;
    }
    // Sessions still in use by another thread live until it lets go.
    for (IAuthServer* ps : gone) {
        // Published before the release, because the listeners receive the raw pointer and the
        // release may destroy the session.
        CSessionEvents::Instance()->Publish(SESSION_EVENT_REMOVED, ps);
        ps->Release();
    }
}

CAuthServerRef CAuthClientService::GetAuthServerRefByAddr(const std::string& serverAddr)
{
    if (serverAddr.empty()) {
        TvnWriteLog(V4LOG_ERROR, "CAuthClientService::GetAuthServerRefByAddr parameter is invalid!");
        return CAuthServerRef();
    }
    for (const CAuthServerRef& ps : Snapshot()) {
        AuthServerInfo* info = ps->GetServerInfo();
        if (info == nullptr || info->nProtocol != SVC_IPSEC) continue;
        ServerAddrPTR cur = info->GetCurServer(false);
        // A session without a current address is passed over. Returning ps copies the counted
        // reference, so the result outlives the snapshot.
        if (cur && serverAddr == cur->szIp) return ps;
    }
    return CAuthServerRef();
}

bool CAuthClientService::FindVnicConfByVIP(const char* vip, VNICINFO* dst)
{
    if (vip == nullptr || vip[0] == '\0' || dst == nullptr) return false;
    return MatchVip(vip, dst) != nullptr;
}

IAuthServer* CAuthClientService::FindAuthServerByVIP(const char* vip)
{
    // An empty address is a session without one, never a match.
    if (vip == nullptr || vip[0] == '\0') return nullptr;
    VNICINFO found;
    return MatchVip(vip, &found);
}

IAuthServer* CAuthClientService::MatchVip(const char* vip, VNICINFO* dst)
{
    for (const CAuthServerRef& ps : Snapshot()) {
        // A fresh record for each session keeps values of the previous one from leaking into the
        // comparison. The MTU of 1500 and type 1 stand unless GetVnicInfo overwrites them. Its
        // result is not checked; a session that leaves Ip empty cannot match, as both callers
        // reject an empty vip.
        VNICINFO vnic;
        vnic.nMTU = 1500;
        vnic.nType = 1;
        ps->GetVnicInfo(&vnic);
        // Case is ignored so that hexadecimal addresses match in either spelling, as fe80::a does
        // FE80::A. On a miss dst is left untouched.
        if (strcasecmp(vnic.Ip, vip) != 0) continue;
        *dst = vnic;
        return ps.get();
    }
    return nullptr;
}

IAuthServer* CAuthClientService::GetIpsecAuthServer()
{
    return FindFirst([](IAuthServer* ps) { return ps->GetProtocolType() == SVC_IPSEC; });
}

int CAuthClientService::GetAllServerList(std::list<IAuthServer*>& lstServer)
{
    V4Lock_Guard g(m_ListLock);
    // Appends to whatever the caller's list already holds. The pointers are not counted;
    // GetAllServerRefs gives counted ones for use beyond the lock.
    lstServer.insert(lstServer.end(), m_ServerList.begin(), m_ServerList.end());
    return 0;
}

int CAuthClientService::GetAllServerRefs(std::list<CAuthServerRef>& lstServer)
{
    for (const CAuthServerRef& ps : Snapshot()) lstServer.push_back(ps);
    return 0;
}

int CAuthClientService::GetIPSecServerRefs(std::list<CAuthServerRef>& ipsecList)
{
    V4Lock_Guard g(m_ListLock);
    for (IAuthServer* ps : m_ServerList) {
        if (ps->GetProtocolType() == SVC_IPSEC) ipsecList.emplace_back(ps);
    }
    return 0;
}

int CAuthClientService::CountActive()
{
    V4Lock_Guard g(m_ListLock);
    int n = 0;
    // Every status other than E_SVR_AS_UNAUTHED counts, so this is wider than asking each session
    // IsAuthed.
    for (IAuthServer* ps : m_ServerList) n += ps->GetAuthStatus() != E_SVR_AS_UNAUTHED ? 1 : 0;
    return n;
}

int CAuthClientService::GetAuthServerCount() { return CountActive(); }

int CAuthClientService::GetAuthServerCount(int authType)
{
    // The argument is compared with the protocol type, not with a login type. SVC_END, which is no
    // protocol itself, asks for all of them together.
    if (authType == SVC_END) return CountActive();
    V4Lock_Guard g(m_ListLock);
    int n = 0;
    for (IAuthServer* ps : m_ServerList) {
        if (ps->GetAuthStatus() != E_SVR_AS_UNAUTHED && ps->GetProtocolType() == authType) n++;
    }
    return n;
}

bool CAuthClientService::CheckServiceAuthed()
{
    // Refreshes the cached count as a side effect and answers from it. The separate flag m_bAuthed
    // is not changed here.
    m_nAuthedCount = CountActive();
    TvnWriteLog(V4LOG_DEBUG, "AuthClientService authed service count %d", m_nAuthedCount.load());
    return m_nAuthedCount > 0;
}

bool CAuthClientService::IsServiceAuthing()
{
    // The pointer is only compared with null and never followed, so it needs no reference.
    return FindFirst([](IAuthServer* ps) { return ps->IsAuthing(); }) != nullptr;
}

void CAuthClientService::SetDefaultServer(IAuthServer* ps)
{
    if (ps == nullptr) return;
    // The exchange succeeds only on an empty slot, so the first session of a protocol stays the
    // default until it is cleared. A failed exchange overwrites none, but a session has one
    // protocol type, so at most one of the two exchanges is tried.
    IAuthServer* none = nullptr;
    if (ps->GetProtocolType() == SVC_SSL) m_pDefaultSSLServer.compare_exchange_strong(none, ps);
    if (ps->GetProtocolType() == SVC_UAS) m_pDefaultUASServer.compare_exchange_strong(none, ps);
}

void CAuthClientService::ClearDefaultServer(IAuthServer* ps)
{
    // A slot is emptied only if it still holds ps, so clearing one session cannot remove another
    // that has become the default. A failed exchange writes the slot's value into expected, which
    // is why it is set again before the second try.
    IAuthServer* expected = ps;
    if (m_pDefaultSSLServer.compare_exchange_strong(expected, nullptr)) return;
    expected = ps;
    m_pDefaultUASServer.compare_exchange_strong(expected, nullptr);
}

void CAuthClientService::OperationForServers(IAuthServerOperator* op)
{
    if (op == nullptr) return;
    // The operator runs outside the registry lock on a snapshot, so it may add or delete sessions.
    // Those added meanwhile are not visited.
    for (const CAuthServerRef& ps : Snapshot()) (*op)(ps.get());
}

void CAuthClientService::AllServerAddHostRoute()
{
    for (const CAuthServerRef& ps : Snapshot()) {
        if (ps->IsAuthed()) ps->AddServerAddrHostRoute();
    }
}

void CAuthClientService::CheckAndReleasIKE()
{
    TvnWriteLog(V4LOG_DEBUG, "CheckAndReleasIKE begin");
    bool active = FindFirst([](IAuthServer* ps) {
        return ps->GetProtocolType() == SVC_IPSEC && ps->GetAuthStatus() != E_SVR_AS_UNAUTHED;
    }) != nullptr;
    // Published only when no IPSec session is active, as one that is logged in or on its way there
    // still needs IKE. ClearAllServer and Stop skip this test because they have just logged the
    // sessions out.
    if (!active) CSessionEvents::Instance()->Publish(SESSION_EVENT_IPSEC_IDLE);
    TvnWriteLog(V4LOG_DEBUG, "CheckAndReleasIKE end");
}

int CAuthClientService::Start()
{
    TvnWriteLog(V4LOG_INFO, "************ AuthClientService start ***********");
    // Its listeners start the core hub's loops and the USB-key watcher. The
    // capture was started at launch with the configured port; starting it
    // again here would reset that port to the default.
    CSessionEvents::Instance()->Publish(SESSION_EVENT_SERVICE_START);
    // Any answer but 1 is treated as no key: the full state is still requested, and the start
    // counts as successful.
    if (CEngineTcUtility::Instance()->CheckKeyExist() != 1) {
        RequstStateInfo(nullptr);
        return 0;
    }
    TvnWriteLog(V4LOG_INFO, "AuthClientService Start:usb key is inserted!");
    // The order matters to the receiver: the key event goes out first, then the idle state, and
    // the full state comes last.
    NotifyStateChange(nullptr, AS_KEY_INSERTED, "USBKEY已插入");
    NotifyStateChange(nullptr, AS_IDLE, "登录认证");
    RequstStateInfo(nullptr);
    return 0;
}

int CAuthClientService::Stop()
{
    std::string stars(35, '*');
    TvnWriteLog(V4LOG_INFO, "%s", stars.c_str());
    TvnWriteLog(V4LOG_INFO, "QuillGateService stop begin!");
    TvnWriteLog(V4LOG_INFO, "%s", stars.c_str());
    // Ended before the first logout, and set up again by Init only after the whole teardown.
    CAutoAuthTrigger::Instance()->Exit(0);
    // Unlike ClearAllServer, this leaves the sessions listed, so they are still in the registry at
    // the next Start.
    LogoutAllInBulkOrder();
    CSessionEvents::Instance()->Publish(SESSION_EVENT_IPSEC_IDLE);
    CEngineTcUtility::Instance()->Logout();
    CSessionEvents::Instance()->Publish(SESSION_EVENT_SERVICE_STOP);
    CSessionTimeoutTrigger::Instance()->StopSessionTimeout(0);
    CAuthServiceState* state = CAuthServiceState::Instance();
    LeaveStrengthenMode();
    state->TrafficStatisClear();
    // The mode is read after LeaveStrengthenMode, so the test sees the mode the service is left in
    // rather than the one it had when the stop began.
    if (state->GetCurWorkMode() == QG_WM_ISOLATION) CDevCtl::CloseDevAccess();
    m_nAuthedCount = 0;
    CAutoAuthTrigger::Instance()->Init();
    TvnWriteLog(V4LOG_INFO, "QuillGateService stop end!");
    return 0;
}

std::string CAuthClientService::GetUsername()
{
    // The atomic is read once into a local, so the null check and the call use the same pointer
    // even if the default changes in between.
    IAuthServer* ps = m_pDefaultSSLServer;
    return ps != nullptr ? ps->getUserName() : std::string();
}

UserCredentialPTR CAuthClientService::GetCurAuthInfo()
{
    // The handle is copied under the lock, so a change made under the same lock cannot overlap
    // with the copy.
    V4Lock_Guard g(m_ListLock);
    return m_pUserCredential;
}
