// "faceRealNameAuth" and "queryIdCertification": the user's real-name
// registration and the server's policy for it. Both carry the server's own
// verdict in the answer and succeed when the exchange itself did.
#ifndef IDAUTH_REALNAMEAUTH_H
#define IDAUTH_REALNAMEAUTH_H

#include "IdentityAuthent.h"

class RealNameIdentityAuth : public IdentityAuthent {
public:
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;
    int RealNameVerify(IdentityAuthentResult& result);

private:
    std::string m_cookie;
    std::string m_userName;
    std::string m_identityNo;
    std::string m_image;
};

class QueryIdentityAuth : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return getRegisterPolicy(result); }
    int getRegisterPolicy(IdentityAuthentResult& result);

private:
    int readPolicy(const std::string& body, IdentityAuthentResult& result);

    std::string m_cookie;
};

#endif
