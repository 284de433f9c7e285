// "getUserInfo" and "GetUserAPPList": what the server's portal knows of the
// logged-in user.
#ifndef IDAUTH_USERPORTALAUTH_H
#define IDAUTH_USERPORTALAUTH_H

#include "IdentityAuthent.h"
#include "RequestInfo.h"

// The certificate-request subject of a profile reply: "name", "中国", the
// last "orgList" item's "orgName" for every level, "email"; 0, or -102 or
// -31 with err.
int ProfileSubject(cJSON* profile, _REQUEST_INFO_st_& subject, std::string& err);

// Trades the caller's idToken for a fresh JWT, then reads the profile into
// the answer and the certificate-request subject of the session.
class GetUserInfo : public IdentityAuthent {
public:
    ~GetUserInfo() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;
    int GetJwtToken();
    int GetUserInformation(IdentityAuthentResult& result);

private:
    int readProfile(const std::string& body, IdentityAuthentResult& result);

    std::string m_idToken;
};

// Opens a portal session (its cookie stays in the provider) and hands the
// application list back as the server wrote it.
class GetAppUserList : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override;
    int GetUserSession();
    int GetAppList(IdentityAuthentResult& result);

private:
    std::string m_cookie;
};

#endif
