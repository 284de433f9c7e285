// The client service: owner of every gateway session. It keeps the registry
// of sessions, builds sessions and login methods of the kinds registered at
// start-up (Runtime/SessionWiring.cpp), reacts to every authentication event
// for the whole service and pushes the state to the desktop program, ends
// sessions on fatal gateway errors, and offers the login entries, the
// automatic login and the system-event broadcast. What the rest of the
// service does about its sessions (rules, tunnel, IKE, the core hub) it
// hears through CSessionEvents.
//
// The registry is guarded by its own lock; walks over it take a snapshot of
// counted references and act outside the lock, so a session's exchange with
// its gateway never runs under the registry lock. A session taken off the
// registry is destroyed when its last user lets go.
#ifndef USERAUTH_AUTHCLIENTSERVICE_H
#define USERAUTH_AUTHCLIENTSERVICE_H

#include <qg_lock.h>

#include <atomic>
#include <functional>
#include <list>
#include <unordered_map>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AuthServiceState.h"
#include "DevCtl.h"
#include "HooksHolder.h"
#include "IAuthServer.h"
#include "SessionTimeoutTrigger.h"
#include "UserCredential.h"

struct UserMessage {
    char endTime[32] = {0};
    char title[256] = {0};
    int contentLen = 0;
    char* content = nullptr;
    char author[256] = {0};
    char date[32] = {0};
    char messageID[64] = {0};
    int msgBoxType = 0;
};

class IAuthServerOperator {
public:
    virtual ~IAuthServerOperator() = default;
    virtual void operator()(IAuthServer* ps) = 0;
};

// The payload room of a push and of the full state text.
const int QG_STATE_BUF_SIZE = 16384;

class CAuthClientService {
public:
    typedef std::function<IAuthServer*(AuthServerInfo*)> AuthServerMaker;
    typedef std::function<IAuthMethodPTR(_st_UserCredential*)> AuthMethodMaker;
    // Sends one push (code, payload) to the desktop program.
    typedef std::function<int(int code, const char* data, int len)> NotificationSender;

    static CAuthClientService* Instance();

    // Factories.
    IAuthServer* MakeAuthServer(AuthServerInfo* info);
    IAuthMethodPTR MakeAuthMethod(_st_UserCredential* pcred);
    // The maker of one gateway protocol's sessions (an empty maker: that
    // protocol has none, its gateways are not built).
    void SetAuthServerMaker(int protocol, AuthServerMaker maker);
    // The login method of a protocol whose sessions log in one way only; it
    // comes before the method by login type.
    void SetProtocolMethodMaker(int protocol, AuthMethodMaker maker);
    // The login method of one login type (password, certificate, ...).
    void SetLoginMethodMaker(int authType, AuthMethodMaker maker);

    // Registry.
    IAuthServer* GetAuthServerByID(const std::string& id);
    CAuthServerRef GetAuthServerRefByID(const std::string& id);
    bool AddAuthServer(IAuthServer* ps);
    bool IsExistAuthServer(const std::string& id);
    void DeleteAuthServer(const std::string& id);
    void DeleteServerByID(const std::string& id);
    void ClearAllServer();
    // The IPSec session whose current gateway address is serverAddr.
    CAuthServerRef GetAuthServerRefByAddr(const std::string& serverAddr);
    IAuthServer* FindAuthServerByVIP(const char* vip);
    bool FindVnicConfByVIP(const char* vip, VNICINFO* dst);
    IAuthServer* GetIpsecAuthServer();
    int GetAllServerList(std::list<IAuthServer*>& lstServer);
    int GetAllServerRefs(std::list<CAuthServerRef>& lstServer);
    int GetIPSecServerRefs(std::list<CAuthServerRef>& ipsecList);
    int GetAuthServerCount();
    int GetAuthServerCount(int authType);
    bool CheckServiceAuthed();
    bool IsServiceAuthing();
    void SetDefaultServer(IAuthServer* ps);
    void ClearDefaultServer(IAuthServer* ps);
    void OperationForServers(IAuthServerOperator* op);
    void AllServerAddHostRoute();
    void CheckAndReleasIKE();
    int GetCurSvcType() { return 1; }
    IAuthServer* GetDefaultSSLServer() { return m_pDefaultSSLServer; }
    IAuthServer* GetDefaultUasServer() { return m_pDefaultUASServer; }

    int Start();
    int Stop();

    // State push, service actions and errors.
    void NotifyStateChange(IAuthServer* ps, int nAuthEvent, const char* pDesp);
    int UpdateStateInfotoUI(IAuthServer* ps, int nAuthEvent, const char* pDesp);
    int ConstructStateJsonData(IAuthServer* ps, char* pBuf, int* nLength);
    int RequstStateInfo(IAuthServer* ps);
    std::string QueryServerStatus(IAuthServer* ps);
    int NotifyWorkMode(int workMode);
    int SwitchAndNotifyWorkMode(int workMode, bool bForceSwitch);
    // The pushes' way to the desktop program, made by start-up once the log
    // is open (Runtime/SessionWiring.cpp); until then pushes are dropped.
    void SetNotificationSender(NotificationSender sender);
    int SendUIMessage(int cmd, const char* pBuf, int len);
    void DoActionAfterAuthed();
    void DoActionAfterAllLogout();
    void DoActionAfterKeyRemoved();
    void AuthStatusUpdated(bool bAuthed);
    void setAuthed(bool bAuthed);
    int ErrHandle(IAuthServer* ps, int error);
    int ForceExit(IAuthServer* ps, int event, const char* pExitReason, bool bRetryAuth);
    void ShowMsgNotify(const char* szErrorInfo);
    void ShowMsgNotifyEx(IAuthServer* ps, const char* szErrorInfo);
    void ShowWarnMessage(const char* szErrorInfo);
    void ShowMsgBox(const char* szErrorInfo);
    void PalletMenuMouthMoveMsg(const char* szErrorInfo);
    void ShowGWMsgNotify(UserMessage& userMsg);

    // Login entries, automatic login and system events.
    int Login(IAuthServer* ps, IAuthMethodPTR& authMethod);
    // A login the user asked for: no automatic re-login meanwhile, the
    // session takes the credential's login type and master role, and its
    // gateway is let through the network filter.
    void PrepareUserLogin(IAuthServer* ps, _st_UserCredential* cred);
    int Logout(IAuthServer* ps);
    int ReAutoLogin(IAuthServer* ps);
    int UnAuthServer(IAuthServer* pas, bool bRetryAuth);
    void UnAuthAllServer();
    void CancelLogin();
    int AutoLogin(UserCredentialPTR& pUserCred);
    int QG_GetKeySharedPin(char* szPwd, size_t pwdlen);
    void NotifyEvent(int systemEvent, void* lParam);
    void GetOauth2Code(const char* pInBuf, char* pOutBuf, int* nOutLen);

    // Flags and plain accessors.
    bool IsEnableEventLoop() const { return m_bEnableEventLoop; }
    void EnableEventLoop(bool on) { m_bEnableEventLoop = on; }
    bool IsEnableDownLoadPolicy() const { return m_bEnableDownLoadPolicy; }
    bool IsEnableTNFE() const { return m_bEnableTNFE; }
    bool IsEnableUINotify() const { return m_bEnableUINotify; }
    void EnableUINotify(bool on) { m_bEnableUINotify = on; }
    void EnableQGTLS(bool on) { m_bEnableQGTLS = on; }
    bool IsEnableQGTLS() const { return m_bEnableQGTLS; }
    void StopSvcKeepAlive(bool on) { m_bStopSvcKeepAlive = on; }
    bool IsSvcKeepAliveStopped() const { return m_bStopSvcKeepAlive; }
    bool IsEnableSvcKeepAlive() const { return !m_bStopSvcKeepAlive; }
    void CleanAuthCount() { m_nAuthedCount = 0; }
    bool IsServiceAuthed() const { return m_bAuthed; }
    int GetAuthType() const { return nAuthType; }
    void SetAuthType(int type) { nAuthType = type; }
    std::string GetUsername();
    UserCredentialPTR GetCurAuthInfo();
    CMyMutex& GetLoginLock() { return m_AuthServiceLocks; }

    std::atomic<int> m_nAuthedCount{0};
    std::atomic<int> nAuthType{1};
    std::atomic<bool> m_bAuthed{false};
    std::atomic<bool> m_bEnableEventLoop{true};
    std::atomic<bool> m_bEnableDownLoadPolicy{true};
    std::atomic<bool> m_bEnableTNFE{true};
    std::atomic<bool> m_bEnableQGTLS{false};
    std::atomic<bool> m_bEnableUINotify{true};
    std::atomic<bool> m_bStopSvcKeepAlive{false};

private:
    CAuthClientService();

    // Counted references to every listed session, in list order.
    std::vector<CAuthServerRef> Snapshot();
    // The sessions in bulk-logout order: most recently logged in first,
    // master gateways last.
    std::vector<CAuthServerRef> BulkLogoutOrder();
    // Takes the first session with that id off the list; empty when none.
    CAuthServerRef Unlist(const std::string& id);
    void LogoutAllInBulkOrder();
    // Recounts and runs the first-login or last-logout actions on a change.
    void RecountAndAct();
    int CountActive();
    // Back from the strengthened work mode to the normal one, if in it.
    void LeaveStrengthenMode();
    std::string SessionStateText(IAuthServer* ps, int nAuthEvent, const char* pDesp);
    std::string ServiceStateText(int nAuthEvent);
    std::string FullStateText(IAuthServer* ps);
    int PushJson(int code, const std::string& text);
    // The first session whose virtual address is vip, its settings in dst.
    IAuthServer* MatchVip(const char* vip, VNICINFO* dst);
    IAuthServer* FindFirst(const std::function<bool(IAuthServer*)>& match);

    CMyMutex m_AuthServiceLocks;
    CHooksHolder<NotificationSender> m_sender;
    CMyMutex m_ListLock;
    std::list<IAuthServer*> m_ServerList;
    // The same sessions by gateway ID (under m_ListLock): a long list is
    // built and looked up in linear time.
    std::unordered_map<std::string, IAuthServer*> m_byId;
    UserCredentialPTR m_pUserCredential;
    std::atomic<IAuthServer*> m_pDefaultSSLServer{nullptr};
    std::atomic<IAuthServer*> m_pDefaultUASServer{nullptr};
    std::vector<AuthServerMaker> m_makers;
    std::vector<AuthMethodMaker> m_protocolMethods;
    std::map<int, AuthMethodMaker> m_loginMethods;
};

// The notice of the client service, for callers outside it.
void ShowMsgNotify(const char* text);

#endif
