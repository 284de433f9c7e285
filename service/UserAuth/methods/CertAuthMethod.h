// The certificate login (auth type 1): the key's certificate proves the
// user in the channel's TLS handshake; the record only tells the gateway
// that this is a certificate login.
#ifndef USERAUTH_CERTAUTHMETHOD_H
#define USERAUTH_CERTAUTHMETHOD_H

#include <memory>

#include "CertAuthMethodBase.h"

class CChannelBase;

class CCertAuthMethod : public CertAuthMethodBase {
public:
    explicit CCertAuthMethod(const _st_UserCredential* pUserCred);
    int DoAuth(IAuthServer* server) override;
    int SendRequest();
    int RecvResponse();

private:
    SAuthResponseHeader m_sResponse;
    std::shared_ptr<CChannelBase> m_pSSLChannel;
};

#endif
