// "getCode": an OAuth2 authorisation code for a third application, asked of
// the identity server with the session's idToken and a fresh JWT.
#ifndef IDAUTH_GETOAUTH2CODE_H
#define IDAUTH_GETOAUTH2CODE_H

#include "IdentityAuthent.h"

class GetOauth2Code : public IdentityAuthent {
public:
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;
    int GetJwtToken(std::string& idToken);
    int GetOauthCode();
    // The percent-decoded value of the query parameter name of a URL text,
    // matched exactly; empty when it has none.
    static std::string FindStr(std::string text, std::string name);

private:
    std::string m_clientId;
    std::string m_redirectUri;
    std::string m_requestUri;
    std::string m_state;
    std::string m_code;
};

// Whether two URLs name the same scheme, host and port.
bool SameOrigin(const std::string& a, const std::string& b);

#endif
