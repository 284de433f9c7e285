// The terminal environment check factor (auth type 18): tells the gateway
// what the client's environment check found. This client runs no check and
// says so; the gateway's final reply decides.
#ifndef USERAUTH_TENVCHECKAUTHMETHOD_H
#define USERAUTH_TENVCHECKAUTHMETHOD_H

#include <stdint.h>

#include <memory>
#include <string>

#include "IAuthMethod.h"

class CChannelBase;

class CTEnvCheckAuthMethod : public IAuthMethod {
public:
    explicit CTEnvCheckAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 18) {}
    int DoAuth(IAuthServer* server) override;
    int SendAuthRequest();
    int RecvResponse();
    std::string GetErrorInfo() const { return m_ErrorBuf; }
    // 0: no check ran on this terminal, so none passed.
    int IsSecurityCheckOK() const;
    // The flag the first methods receive with next type 18.
    static int SetEnvCheckFlag(uint16_t flag);
    static uint16_t GetEnvCheckFlag();
    // The text the record carries.
    static const char* CheckText();

private:
    SAuthResponseHeader m_sResponse;
    std::shared_ptr<CChannelBase> m_pSSLChannel;
};

#endif
