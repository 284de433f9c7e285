// Login entries, automatic login, system events and the OAuth2 code request
// of the client service.
#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstring>

#include "v4_error.h"
#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "AutoAuthTrigger.h"
#include "EngineTcUtility.h"
#include "LockGuard.h"
#include "SessionEvents.h"
#include "NetController.h"
#include "SavedPinStore.h"
#include "ServerConfigStorage.h"

int CAuthClientService::Login(IAuthServer* ps, IAuthMethodPTR& authMethod)
{
    if (ps == nullptr) return -1;
    return ps->Login(authMethod);
}

// Readies a gateway for a login the user started. Automatic re-login is stopped first, so that the
// worker does not log in to the same gateway alongside the user. The service-wide authentication
// type follows a master gateway only, while the gateway's own type is set in each case. Neither
// pointer is checked, so both must be valid.
void CAuthClientService::PrepareUserLogin(IAuthServer* ps, _st_UserCredential* cred)
{
    CAutoAuthTrigger::Instance()->CloseAutoReAuth(ps);
    if (cred->nMasterAuthServer != 0) {
        ps->SetFlag(AUTHSERVER_FLAG_MASTER);
        SetAuthType(cred->nAuthType);
    }
    ps->m_nAuthType = cred->nAuthType;
    cred->nSvcType = ps->GetProtocolType();
    CNetController::VpnServerPermited(ps);
}

int CAuthClientService::Logout(IAuthServer* ps)
{
    if (ps == nullptr) return -1;
    return ps->Logout(true);
}

// Used by the re-authentication worker, which reads the result: 0 takes the gateway off its queue,
// a USB key error stops the retries, other values count as a failed attempt.
int CAuthClientService::ReAutoLogin(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "ReAutoLogin vpnserver is NULL");
        return -1;
    }
    return ps->ReAuth();
}

// A null gateway counts as done, and the result of the logout is not passed on: the return value
// is 0 in each case.
int CAuthClientService::UnAuthServer(IAuthServer* pas, bool bRetryAuth)
{
    if (pas == nullptr) return 0;
    TvnWriteLog(V4LOG_INFO, "CAuthClientService::UnAuthServer %s", pas->tostring().c_str());
    pas->Logout(bRetryAuth);
    return 0;
}

void CAuthClientService::UnAuthAllServer()
{
    LogoutAllInBulkOrder();
    // Published after the logouts, so that subscribers do not act while those are still under way.
    CSessionEvents::Instance()->Publish(SESSION_EVENT_IPSEC_IDLE);
}

void CAuthClientService::CancelLogin()
{
    for (const CAuthServerRef& ps : Snapshot()) ps->Cancel();
}

// Fetches nothing: it only checks that the caller's buffer already holds a non-empty PIN, and
// returns -1 if not.
int CAuthClientService::QG_GetKeySharedPin(char* szPwd, size_t pwdlen)
{
    if (szPwd != nullptr && pwdlen > 0 && szPwd[0] != '\0') return 0;
    TvnWriteLog(V4LOG_ERROR, "AutoLogin get usbkey shared pin failed");
    return -1;
}

namespace {

// The PIN for an automatic certificate login: the root-only store; a PIN
// that an older configuration still carries moves into the store.
std::string AutoLoginPin(const _st_UserCredential& cred)
{
    std::string pin = savedpin::Load();
    if (!pin.empty()) return pin;
    // The length is bounded because the array may be filled to its end without a terminator.
    size_t len = strnlen(cred.szPin, sizeof(cred.szPin));
    if (len == 0) return std::string();
    pin.assign(cred.szPin, len);
    // A failed save does not stop this login: the PIN is returned all the same, and the move is
    // tried again next time, as the store is still empty.
    if (savedpin::Save(pin) == 0) {
        TvnWriteLog(V4LOG_WARN, "saved PIN moved to the service's private store");
    }
    return pin;
}

}  // namespace

// Logs in with the saved credential while holding the service lock throughout. Returns 0 on
// success or when already logged in, -1 without a credential or gateway, -2 without a PIN or login
// method, and otherwise the error of the USB key or the gateway.
int CAuthClientService::AutoLogin(UserCredentialPTR& pUserCred)
{
    V4Lock_Guard guard(m_AuthServiceLocks);
    if (!pUserCred) {
        TvnWriteLog(V4LOG_ERROR, "AutoLogin Failed：%s", "no saved credential");
        return -1;
    }
    CAuthServerRef ps = GetAuthServerRefByID(pUserCred->szUid);
    // When the saved gateway ID is no longer known, the first stored server record that still has
    // a gateway is used instead.
    if (!ps) {
        std::list<std::shared_ptr<AuthServerInfo>> records;
        CServerConfigStorage::Instance()->CopyAllServerList(records);
        for (const auto& info : records) {
            ps = GetAuthServerRefByID(info->vpn_id);
            if (ps) break;
        }
    }
    if (!ps) {
        TvnWriteLog(V4LOG_ERROR, "AutoLogin Failed：%s", "AutoLogin failed, IAuthServer addr is Null");
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "AutoLogin to gw %s begin!", ps->tostring().c_str());
    if (ps->IsAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "AutoLogin：%s already login", ps->tostring().c_str());
        return 0;
    }
    int ret = 0;
    // A certificate login has to open the USB key with the PIN before the gateway login can start;
    // other types skip this step.
    if (pUserCred->nAuthType == AUTH_CERTIFICATE) {
        char pin[256] = {0};
        std::string kept = AutoLoginPin(*pUserCred);
        snprintf(pin, sizeof(pin), "%s", kept.c_str());
        // Both copies of the PIN are wiped as soon as they have served: the string here, the array
        // right after the key login and before its result is looked at.
        OPENSSL_cleanse(&kept[0], kept.size());
        if (QG_GetKeySharedPin(pin, sizeof(pin)) != 0) {
            TvnWriteLog(V4LOG_ERROR, "AutoLogin get shared password failed!");
            return -2;
        }
        ret = CEngineTcUtility::Instance()->Login(pin, sizeof(pin));
        OPENSSL_cleanse(pin, sizeof(pin));
        if (ret != 0) TvnWriteLog(V4LOG_ERROR, "AutoLogin UKEY login errno = %d", ret);
    }
    if (ret == 0) {
        IAuthMethodPTR method = MakeAuthMethod(pUserCred.get());
        if (!method) {
            TvnWriteLog(V4LOG_ERROR, "AutoLogin Failed：%s", "no login method for the credential");
            return -2;
        }
        // Set before the login starts, because DoActionAfterKeyRemoved reads it to decide whether
        // pulling the key ends the session, and the key can be pulled while the login runs.
        nAuthType = pUserCred->nAuthType;
        ret = ps->Login(method);
    }
    if (ret != 0) {
        char desp[256] = {0};
        // For a wrong PIN the text comes from the key engine; other errors use the general error
        // table.
        if (ret == V4_E_KEY_PIN_ERROR) CEngineTcUtility::Instance()->GetErrorDesp(desp, sizeof(desp));
        std::string text = ret == V4_E_KEY_PIN_ERROR ? desp : v4_err_desp(ret);
        TvnWriteLog(V4LOG_ERROR, "AutoLogin Failed：%s", text.c_str());
    }
    return ret;
}

// Passes a system event to the gateways first and to the re-authentication trigger last. Events
// the trigger has no case for, such as a lock (10), still wake it and set the wait from the
// current screen and network state.
void CAuthClientService::NotifyEvent(int systemEvent, void* lParam)
{
    // These three events mark the start of the absence that GetOSHibernateTime measures.
    if (systemEvent == V4_DEVICE_SCREEN_OFF || systemEvent == V4_WIN_LOGOFF || systemEvent == V4_WIN_LOCK) {
        CAuthServiceState::Instance()->UpdateOSHibernateBeginTime(time(nullptr));
    }
    TvnWriteLog(V4LOG_INFO, "QuillGateService::Boardcast system event  %s ", StrDeviceSysEvent(systemEvent).c_str());
    for (const CAuthServerRef& ps : Snapshot()) ps->NotifyEvent(systemEvent, lParam);
    CAutoAuthTrigger::Instance()->WakeThread(systemEvent);
}

// On entry *nOutLen is the size of pOutBuf, on success the length of the reply without its
// terminator. The early returns leave both untouched, so a caller cannot tell failure from the
// length alone and should preset the buffer.
void CAuthClientService::GetOauth2Code(const char* pInBuf, char* pOutBuf, int* nOutLen)
{
    if (pInBuf == nullptr || pOutBuf == nullptr || nOutLen == nullptr || *nOutLen <= 0) return;
    neb::CJsonObject request;
    std::string id;
    if (!request.Parse(pInBuf) || !request.Get("SvrId", id)) {
        TvnWriteLog(V4LOG_ERROR, "GetOauth2Code find server id  %s  failed", id.c_str());
        return;
    }
    CAuthServerRef ps = GetAuthServerRefByID(id);
    if (!ps) {
        TvnWriteLog(V4LOG_ERROR, "GetOauth2Code find server id  %s  failed", id.c_str());
        return;
    }
    std::string code;
    // Two kinds of failure are kept apart: a non-zero result gives no reply at all, while 0 with
    // an empty code gives a JSON reply carrying the gateway's error number and text.
    if (ps->RequestOauth2Code(pInBuf, code) != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetOauth2Code server id  %s: its gateway gives no OAuth2 code", id.c_str());
        return;
    }
    neb::CJsonObject result;
    result.Add("SvrId", id);
    if (!code.empty()) {
        result.Add("ErrCode", 0);
        result.Add("Info", code);
    } else {
        char err[256] = {0};
        ps->getErrorInfo(err, sizeof(err));
        std::string info = (ps->server_name() + ":" + err).substr(0, 511);
        result.Add("ErrCode", ps->getErrorNo());
        result.Add("Info", info);
    }
    std::string text = result.ToString();
    int size = *nOutLen;
    // The result goes out whole with its terminator or not at all: a cut
    // result would be invalid JSON with a length that does not match it.
    if (static_cast<int>(text.size()) >= size) {
        TvnWriteLog(V4LOG_ERROR, "Input Buff Size Not Enough, Input Size:%d, Need Size:%d", size, (int)text.size());
        return;
    }
    // The check above leaves room for the terminator: a text of 100 bytes needs a size of at least
    // 101.
    snprintf(pOutBuf, size, "%s", text.c_str());
    *nOutLen = static_cast<int>(text.size());
}
