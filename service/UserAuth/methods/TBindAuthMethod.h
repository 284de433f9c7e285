// The terminal-bind factor (auth type 17): sends the terminal's bind code so
// that the gateway can check the user logs in from the bound terminal.
#ifndef USERAUTH_TBINDAUTHMETHOD_H
#define USERAUTH_TBINDAUTHMETHOD_H

#include <memory>

#include "IAuthMethod.h"

class CChannelBase;

class CTBindAuthMethod : public IAuthMethod {
public:
    explicit CTBindAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 17) {}
    int DoAuth(IAuthServer* server) override;
    int SendAuthRequest();
    int RecvResponse();
    // The serial of the disk that holds the root file system, else the
    // terminal identifier (virtual disks have no serial); 0, or -1 when
    // neither can be read or the code does not fit into nBindBuffLen bytes.
    static int GetBindCode(char* pszBindCode, int nBindBuffLen);

private:
    SAuthResponseHeader m_sResponse;
    std::shared_ptr<CChannelBase> m_pSSLChannel;
};

#endif
