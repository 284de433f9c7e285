// The operations on the tokens a login left: "refreshToken" (new idToken),
// "refreshJwtToken" (new JWT) and "tokenAuth" (the server's verdict on an
// idToken).
#ifndef IDAUTH_TOKENAUTHENT_H
#define IDAUTH_TOKENAUTHENT_H

#include "IdentityAuthent.h"

// POSTs an empty body to url with the idToken (and the session's JWT when
// asked); body holds the reply when 0 is returned.
int PostWithIdToken(const std::string& url, const std::string& idToken, bool withJwt, std::string& body,
                    std::string& err);
// Trades the idToken for a new JWT at baseUrl; result (may be null) gets the
// reply's message and error code 0.
int ExchangeForJwt(const std::string& baseUrl, const std::string& idToken, IdentityAuthentResult* result,
                   std::string& jwt, std::string& err);

// The caller's "idtoken" and the request the three share.
class CTokenProvider : public IdentityAuthent {
public:
    ~CTokenProvider() override;
    int parseParam(cJSON* authParam) override;

protected:
    int Exchange(const std::string& path, bool withJwt, std::string& body);

    std::string m_idToken;
};

class RefreshTokenAuthent : public CTokenProvider {
public:
    int verify(IdentityAuthentResult& result) override { return RefreshTokenAuth(result); }
    int RefreshTokenAuth(IdentityAuthentResult& result);
};

class RefreshJwtTokenAuthent : public CTokenProvider {
public:
    int verify(IdentityAuthentResult& result) override { return RefreshJwtTokenAuth(result); }
    int RefreshJwtTokenAuth(IdentityAuthentResult& result);
};

class TokenVerifyAuthent : public CTokenProvider {
public:
    int verify(IdentityAuthentResult& result) override { return VerifyToken(result); }
    int VerifyToken(IdentityAuthentResult& result);
};

#endif
