// Revocation of the pair whose signing certificate is in the device.
#ifndef CERTPAIR_HTTPREQDOUBLECERTREVOKE_H
#define CERTPAIR_HTTPREQDOUBLECERTREVOKE_H

#include "HttpReqBase.h"

class HttpDoubleCertReqRevoke : public HttpReqBase {
public:
    HttpDoubleCertReqRevoke();
    int RequestHandle(neb::CJsonObject& jsonObj) override;
    std::string GetRespResultJson() override;

protected:
    int InitHttpReqBody(neb::CJsonObject& jsonObj) override;
    int InitHttpRespResult(neb::CJsonObject& jsonObj) override;

    _st_DoubleCertRevokeData m_ReqData;
    _st_DoubleCertRespResult m_RespResult;
};

#endif
