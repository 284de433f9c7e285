// The token login (auth type 5): the identity server's token goes to the
// gateway, which checks it there. The token travels as it is, so only
// inside TLS.
#ifndef USERAUTH_TOKENAUTHMETHOD_H
#define USERAUTH_TOKENAUTHMETHOD_H

#include <memory>
#include <string>

#include "IAuthMethod.h"

class CChannelBase;

class CTokenAuthMethod : public IAuthMethod {
public:
    explicit CTokenAuthMethod(const _st_UserCredential* pUserCred);
    ~CTokenAuthMethod() override;
    int DoAuth(IAuthServer* server) override;
    int SendRequest();
    int RecvResponse();
    // The longest token the record has room for.
    static const size_t kMaxToken = 15990;

private:
    std::string m_strToken;
    SAuthResponseHeader m_sResponse;
    std::shared_ptr<CChannelBase> m_pSSLChannel;
};

#endif
