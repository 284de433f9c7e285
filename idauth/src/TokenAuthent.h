// The operations on the tokens a login left: "refreshToken" (new idToken),
// "refreshJwtToken" (new JWT) and "tokenAuth" (the server's verdict on an
// idToken).
#ifndef IDAUTH_TOKENAUTHENT_H
#define IDAUTH_TOKENAUTHENT_H

#include "IdentityAuthent.h"

class CHttpResponseHead;

// The caller's "idtoken" and the request the three share.
class CTokenProvider : public IdentityAuthent {
public:
    ~CTokenProvider() override;
    int parseParam(cJSON* authParam) override;

protected:
    // POSTs to path with the idToken (and the session's JWT when asked);
    // body holds the reply when 0 is returned.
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
