// Issue (command 1) and update (command 2) of the device's certificate pair:
// a new key pair and request in the device, the pair from the service
// imported back.
#ifndef CERTPAIR_HTTPREQDOUBLECERTUPDATE_H
#define CERTPAIR_HTTPREQDOUBLECERTUPDATE_H

#include <engutil/QGSMInterface.h>

#include <vector>

#include "HttpReqBase.h"

class HttpReqDoubleCertUpdate : public HttpReqBase {
public:
    int RequestHandle(neb::CJsonObject& jsonObj) override;
    std::string GetRespResultJson() override;

    // Copies text into a field of size bytes, cut at a UTF-8 character
    // boundary so that the subject stays valid UTF-8.
    static void CopySubjectField(char* field, size_t size, const std::string& text);
    // The bytes of a Base64 text; false when it is not Base64.
    static bool DecodeItem(const std::string& text, std::vector<char>& out);

protected:
    int InitHttpReqBody(neb::CJsonObject& jsonObj) override;
    int InitHttpRespResult(neb::CJsonObject& jsonObj) override;
    int InitP10Data(PKCS10Req* data);

    _st_DoubleCertReqData m_ReqData;
    _st_DoubleCertRespResult m_RespResult;
};

#endif
