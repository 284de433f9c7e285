// The certificate-pair actions of command 99 ("CMS_REQUEST_CERT",
// "CMS_UPDATE_CERT", "CMS_REVOKE_CERT"): one request of the certificate-pair
// library to the certificate-manager gateway named in the request, whose
// credentials come from the gateway's configuration.
#ifndef UICMD_IDENTITY_UICERTMANAGERHANDLE_H
#define UICMD_IDENTITY_UICERTMANAGERHANDLE_H

#include "UICommandBaseHandler.h"

#include <string>

class CertManagerAuthServer;

class UICertManagerHandle : public CUICommandBaseHandler {
public:
    UICertManagerHandle(const std::string& action, int fd);
    ~UICertManagerHandle() override;
    int DealUIRequest(const unsigned char* data, int len) override;

    int InitAuthServerInfo(neb::CJsonObject& out);
    // The library request of an issue or update, or of a revocation; empty
    // when the request has no "params" object.
    std::string MakeReqUpdateJson(neb::CJsonObject& request);
    std::string MakeReqRevokeJson(neb::CJsonObject& request);

private:
    std::string m_strErrInfo;
    int m_ReqCmd = 0;
    CertManagerAuthServer* m_AuthServer = nullptr;
};

#endif
