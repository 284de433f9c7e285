// The login method of IPSec gateways: the USB key check of the certificate
// logins, then the IKE negotiation in place of a TLS exchange.
#ifndef IPSECMODULE_IPSECAUTHMETHOD_H
#define IPSECMODULE_IPSECAUTHMETHOD_H

#include "CertAuthMethodBase.h"

class IPSecAuthServer;

class IPSecAuthMethod : public CertAuthMethodBase {
public:
    explicit IPSecAuthMethod(const _st_UserCredential* cred) : CertAuthMethodBase(cred, 1) {}
    // Starts the negotiation of the session: -5 while it runs, -214 for a
    // session that is not an IPSec one, else the driver's code.
    int DoAuth(IAuthServer* server) override;
    int StartIke(IPSecAuthServer* ps, unsigned unused);
    int DoAuthAfter() { return 0; }

    IPSecAuthServer* mAuthServer = nullptr;
};

#endif
