// Session of an online certificate manager (gateway protocol 4): holds the
// service's base URL and the application credentials; its login only checks
// the user's credential locally.
#ifndef USERAUTH_CERTMANAGERAUTHSERVER_H
#define USERAUTH_CERTMANAGERAUTHSERVER_H

#include <string>

#include "IAuthServer.h"

class CertManagerAuthServer : public IAuthServer {
public:
    explicit CertManagerAuthServer(AuthServerInfo* ps);

    int DoLogin(std::shared_ptr<IAuthMethod>& method) override;
    int DoLogout(bool bRetryAuth) override;
    int Cancel() override { return 0; }
    int DoReAuth() override { return 0; }
    int GetToken(char*, int&, char*, int&) override { return 0; }
    int HandleAuthEvent(int, const char*) override { return 0; }
    int SetSpecialConfInfo(const char* json) override;

    std::string GetUrlHost();
    std::string GetApiId() const;
    std::string GetUserId() const;
    std::string GetAppSecret() const;

private:
    mutable std::mutex m_confLock;
    std::string m_UrlHost;
    std::string m_ApiId;
    std::string m_UserId;
    std::string m_AppSecret;
};

#endif
