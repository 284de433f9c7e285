// One gateway session. The client service keeps one per configured gateway;
// the protocol subclasses run the login, logout and re-authentication, the
// base moves the session status and hands every event to the client service.
// Sessions are reference counted: the registry holds one reference, and a
// thread that keeps using a session after looking it up holds another
// (CAuthServerRef), so a session taken off the registry lives until its last
// user lets go. Each session works on its own copy of the gateway record, so
// a session outliving the configuration store's list (which frees its records
// whenever it is rebuilt) never reads a freed record.
#ifndef USERAUTH_IAUTHSERVER_H
#define USERAUTH_IAUTHSERVER_H

#include <qg_lock.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "AuthDefs.h"
#include "IAuthMethod.h"
#include "VnicInfo.h"

class CChannelBase;
typedef std::shared_ptr<CChannelBase> CChannelBasePTR;
struct stChangePwd;
typedef VirtualNetInterfaceCardInfo VNICINFO;

class IAuthServer {
public:
    explicit IAuthServer(AuthServerInfo* info);
    virtual ~IAuthServer();

    virtual int DoLogin(IAuthMethodPTR& authMethod) = 0;
    virtual int DoLogout(bool bRetryAuth) = 0;
    virtual int Cancel() = 0;
    virtual int DoReAuth() = 0;
    virtual int GetToken(char* token, int& tokenLen, char* tokenExpireTime, int& expireLen) = 0;
    virtual bool GetVnicInfo(VNICINFO* vnic);
    virtual int ChangePwd(stChangePwd& changePwd);
    virtual void NotifyEvent(int systemEvent, void* lParam);
    virtual int ScreenOffTimer(uint32_t sec, uint32_t usec);
    virtual int ScreenOnTimer();
    virtual void DoActionAfterAuthed();
    virtual int HandleAuthEvent(int nAuthEvent, const char* pDesp) = 0;
    virtual CChannelBasePTR GetAuthChannel();
    virtual int SetSpecialConfInfo(const char* strConf);
    // A login parked at its gateway's SMS factor: the code the user typed,
    // the end of the login without one (with result code and text), and the
    // gateway asked to send the code (text gets its answer, len bytes). A
    // session whose gateways ask no SMS code refuses each with
    // V4_E_INNER_DATA_ERROR.
    virtual int SubmitMessageCode(const char* code, int len);
    virtual int AbandonMessageCode(int code, const char* text);
    virtual int RequestMessageCode(char* text, int len);
    // An OAuth2 code for the application the JSON request names: 0 once
    // the gateway was asked, with code empty when it gave none (the reason
    // in the error info). A session whose gateways give no such codes
    // refuses with V4_E_INNER_DATA_ERROR.
    virtual int RequestOauth2Code(const std::string& request, std::string& code);

    // One login at a time: a second one while it runs is refused at once
    // (V4_E_LOGIN_BUSY), a login asked for before the last CancelLogins, or
    // after CloseLogins, is cancelled (V4_E_LOGIN_CANCELLED) before it
    // reaches the gateway.
    int Login(IAuthMethodPTR& authMethod);
    // Takes the session's one login: false while another runs. The holder
    // runs it with LoginClaimed, or lets go with ReleaseLogin.
    bool ClaimLogin() { return !m_bLoginRunning.exchange(true); }
    void ReleaseLogin() { m_bLoginRunning = false; }
    // Login for the holder of the claim, which it lets go of.
    int LoginClaimed(IAuthMethodPTR& authMethod);
    // Ends the running login and every one asked for until now.
    void CancelLogins();
    // Increasing numbers that order login requests and cancels.
    static uint64_t TakeTicket();
    // The service stops: no login starts any more.
    static void CloseLogins();
    static bool LoginsClosed();
    // The text of a login cancelled by the stop, or by a logout.
    static const char* CancelledText(bool byStop);
    int Logout(bool bRetryAuth);
    int ReAuth();
    int UpdateAuthEvent(int nAuthEvent, const char* pDesp);
    void UpdateAuthStatus(int authStatus);
    // The end of a login with result ret: a failure is pushed as the failure
    // state with the error text, so that "logging in" is not the last word.
    void EndLogin(int ret);

    int GetProtocolType() const;
    int GetAuthType();
    std::string server_name() const;
    std::string server_id() const;
    std::string tostring() const;
    std::string server_status() const;
    ServerAddrPTR GetCurServer();
    void ClearCurServer();
    int AddServerAddrHostRoute();
    int DeleteServerAddrHostRoute();
    bool IsMasterServer() const { return IsEnableFlag(AUTHSERVER_FLAG_MASTER); }
    bool IsEnableGatewayMode() const { return IsEnableFlag(AUTHSERVER_FLAG_GATEWAY_MODE); }
    bool IsHostRouteAdded() const;

    unsigned int GetVirIp() const { return mVirIp; }
    void SetVirIp(unsigned int ip) { mVirIp = ip; }
    bool IsAuthed() const { return m_AuthStatus == E_SVR_AS_AUTHED; }
    bool IsAuthing() const { return m_AuthStatus == E_SVR_AS_AUTHING; }
    bool IsUnAuthed() const { return m_AuthStatus == E_SVR_AS_UNAUTHED; }
    bool IsLogouting() const { return m_bLogouting; }
    int GetAuthStatus() const { return m_AuthStatus; }
    int GetCurAuthEvent() const { return m_nAuthEvent; }
    void SetAuthType(int type) { m_nAuthType = type; }
    void getErrorInfo(char* buf, size_t len) const;
    void setErrorInfo(const char* text, int code);
    int getErrorNo() const { return m_ErrorNo; }
    std::string getUserUUID() const;
    void setUserUUID(const char* uuid);
    std::string getUserName() const;
    void setUserName(const char* name);
    IAuthMethodPTR GetAuthMethod() const;
    void SetAuthMethod(const IAuthMethodPTR& method);
    void ClearAuthMethod();
    time_t GetLoginTime() const { return m_LoginSuccessTime; }
    void SetLoginTime(time_t t) { m_LoginSuccessTime = t; }
    void SetFlag(int bits) { serverFlag |= bits; }
    void UnSetFlag(int bits) { serverFlag &= ~bits; }
    bool IsEnableFlag(int bits) const { return (serverFlag & bits) != 0; }
    void CleanFlag() { serverFlag = 0; }
    CMyMutex& GetServerLock() { return myMutex; }
    AuthServerInfo* GetServerInfo() const { return m_serverInfo; }
    void setAuthed(bool authed) { UpdateAuthStatus(authed ? E_SVR_AS_AUTHED : E_SVR_AS_UNAUTHED); }

    void TrafficStatisClear();
    void UpdateTunnelTraffic(short send, short recv);
    void UpdateProxyTraffic(short send, short recv);
    void GetTunnelTraffic(uint64_t& send, uint64_t& recv) const;
    void GetProxyTraffic(uint64_t& send, uint64_t& recv) const;

    void AddRef() { m_nRef.fetch_add(1); }
    // Destroys the session with its last reference.
    void Release();
    int RefCount() const { return m_nRef; }

    std::atomic<int> m_ErrorNo{0};
    char m_ErrorBuf[256];
    std::atomic<int> m_nAuthEvent{AS_IDLE};
    std::atomic<int> m_nAuthType{2};
    // Nothing sets it (the state texts carry it empty): a text of its own in
    // each of thousands of gateways weighed on the start.
    const char* const m_szAuthEventDesp = "";
    std::atomic<uint64_t> nproxy_send{0}, nproxy_recv{0}, ntunnel_send{0}, ntunnel_recv{0};
    std::atomic<int> m_AuthStatus{E_SVR_AS_UNAUTHED};
    std::atomic<bool> m_bLogouting{false};
    CMyMutex myMutex;
    std::atomic<time_t> m_LoginSuccessTime{0};
    std::atomic<int> serverFlag{0};
    // Points into m_ownInfo; null when made without a record.
    AuthServerInfo* m_serverInfo;
    IAuthMethodPTR m_AuthMethod;
    std::atomic<unsigned int> mVirIp{0};

protected:
    IAuthServer(const IAuthServer&) = delete;
    IAuthServer& operator=(const IAuthServer&) = delete;

private:
    std::unique_ptr<AuthServerInfo> m_ownInfo;
    // At most 255 bytes each; strings, not arrays: every configured
    // gateway has a session, and few of them ever log in.
    std::string m_userName;
    std::string m_userUUID;
    // Guards the texts and the method pointer, which other threads read while
    // a login writes them.
    mutable std::mutex m_textLock;
    std::atomic<int> m_nRef{1};
    std::atomic<bool> m_bLoginRunning{false};
    std::atomic<uint64_t> m_nCancelTicket{0};
};

// A session's login claim for a scope: let go at its end unless a login
// took it over.
class CLoginClaim {
public:
    explicit CLoginClaim(IAuthServer* ps) : m_ps(ps), m_held(ps->ClaimLogin()) {}
    ~CLoginClaim() { if (m_held) m_ps->ReleaseLogin(); }
    CLoginClaim(const CLoginClaim&) = delete;
    CLoginClaim& operator=(const CLoginClaim&) = delete;
    bool Held() const { return m_held; }
    int Login(IAuthMethodPTR& authMethod)
    {
        m_held = false;
        return m_ps->LoginClaimed(authMethod);
    }

private:
    IAuthServer* m_ps;
    bool m_held;
};

// A counted reference to a session.
class CAuthServerRef {
public:
    CAuthServerRef() = default;
    // Takes a new reference to ps (none for null).
    explicit CAuthServerRef(IAuthServer* ps) : m_ps(ps) { if (m_ps) m_ps->AddRef(); }
    CAuthServerRef(const CAuthServerRef& o) : CAuthServerRef(o.m_ps) {}
    CAuthServerRef& operator=(const CAuthServerRef& o)
    {
        CAuthServerRef copy(o);
        std::swap(m_ps, copy.m_ps);
        return *this;
    }
    ~CAuthServerRef() { if (m_ps) m_ps->Release(); }
    IAuthServer* get() const { return m_ps; }
    IAuthServer* operator->() const { return m_ps; }
    explicit operator bool() const { return m_ps != nullptr; }

private:
    IAuthServer* m_ps = nullptr;
};

#endif
