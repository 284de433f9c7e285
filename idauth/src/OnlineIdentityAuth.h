// "onlineUpdateCert": a signing and encryption pair issued online for the
// logged-in user, on a key pair the device makes, imported into the device.
// The device makes the new key pair before the request is posted: a later
// failure leaves it there beside the certificates it had.
#ifndef IDAUTH_ONLINEIDENTITYAUTH_H
#define IDAUTH_ONLINEIDENTITYAUTH_H

#include "IdentityAuthent.h"

class OnlineIdentityAuth : public IdentityAuthent {
public:
    ~OnlineIdentityAuth() override;
    int parseParam(cJSON* param) override;
    int verify(IdentityAuthentResult& result) override;
    int GetUserInformation();
    int GetCaType();
    int GetPublicKey();
    int OnlineVerify(IdentityAuthentResult& result);
    int ImportCert();

private:
    std::string m_strPin;
    std::string m_strPubKey;
    std::string m_strP10;
    std::string m_strSignCert;
    std::string m_strEncCert;
    std::string m_strEncKey;
    std::string m_strWorkKey;
    std::string m_strAppId;
    std::string m_strDeviceType;
    int m_nCaType = 1;
    int m_nServerType = 0;
};

#endif
