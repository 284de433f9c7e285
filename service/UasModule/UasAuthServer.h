// The session of an identity-authentication server (protocol 3): no gateway
// channel; every exchange is one JSON request to the identity library. It
// keeps the identity token and its expiry from the login, refreshes the
// token in its last four hours, logs out, asks for OAuth2 codes and changes
// passwords.
#ifndef UASMODULE_UASAUTHSERVER_H
#define UASMODULE_UASAUTHSERVER_H

#include <time.h>

#include <mutex>
#include <string>

#include "IAuthServer.h"
#include "UasErrorTransfer.h"

struct ep_event_st;

class UasAuthServer : public IAuthServer {
public:
    explicit UasAuthServer(AuthServerInfo* info);
    // Stops the expiry timer first: its callback must not find a freed session.
    ~UasAuthServer() override;

    int DoLogin(IAuthMethodPTR& authMethod) override;
    int DoLogout(bool bRetryAuth) override;
    int Cancel() override { return 0; }
    int DoReAuth() override { return 0; }
    // Copies the token and its expiry; 0 or -7 (a buffer not longer than
    // its text). Null buffers are skipped.
    int GetToken(char* token, int& len, char* tokenExpireTime, int& expireLen) override;
    int ChangePwd(stChangePwd& changePwd) override;
    int HandleAuthEvent(int, const char*) override { return 0; }

    // The OAuth2 code for the caller's JSON; empty on failure, with the
    // error in m_ErrorNo and m_ErrorBuf.
    virtual std::string GetOauth2Code(const std::string& request);
    int RequestOauth2Code(const std::string& request, std::string& code) override
    {
        code = GetOauth2Code(request);
        return 0;
    }
    int GetAuthUrl(char* szUrl, int length);
    int StartCheckTokenExpireTimer();
    int StopCheckTokenExpireTimer();
    void SetUnAuth();
    // The expiry text as local time (daylight saving from the zone);
    // (time_t)-1 when it does not hold six numbers.
    static time_t StrToDatetime(const std::string& str);
    // One expiry check at the current time, or at now.
    int CheckToken();
    int CheckTokenAt(time_t now);
    // Reply readers; each is given a reply text.
    void UpdateToken(const char* pResult);
    void GetOauth2CodeResult(const char* pResult);
    void DealUasErrResult(char* pErrJson);

    // The expiry check's interval.
    static const int kCheckIntervalSeconds = 1800;
    // A token is refreshed in this many last seconds of its life.
    static const int kRefreshWindowSeconds = 14400;

private:
    // Takes "identifyToken" and "idTokenExpireTime" from an "authResult"
    // text; absent members keep the old values.
    void KeepToken(const neb::CJsonObject& authResult);
    void ClearToken();

    // Guards the token, its expiry and the code: the timer's worker replaces
    // them while command threads read them.
    std::mutex m_tokenLock;
    std::string m_token;
    std::string m_tokenExpireTime;
    char m_szCode[512];

protected:
    std::mutex m_timerLock;
    ep_event_st* m_pCheckTokenExpireTimer = nullptr;
    // The timer's argument (UasTokenTimers.h).
    uintptr_t m_timerKey = 0;
};

// The expiry timer's callback; arg names the session.
int CheckTokenTimeout(ep_event_st* ev, int fd, int what, void* arg);

#endif
