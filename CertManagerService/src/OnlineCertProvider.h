// The request dispatch of the certificate-pair library, its error table and
// the helpers its request classes share.
#ifndef CERTPAIR_ONLINECERTPROVIDER_H
#define CERTPAIR_ONLINECERTPROVIDER_H

#include <string>

#include <engutil/QGSMInterface.h>

class HttpReqBase;

class OnlineCertProvider {
public:
    static OnlineCertProvider* Instance();
    int Init() { return 0; }
    int Release() { return 0; }

    int RequestHandle(const char* pReqParams, char** ppRespResult);
    std::string GetErrorInfo(int errCode) const;
    // errInfo null or empty: the table text of code; reqId null: empty.
    std::string ToErrorJsonString(int code, const char* errInfo, int reqCmd, const char* reqId) const;

    // "CertManager-<seconds>-<7 digits>", the digits distinct per request.
    std::string MakeRequestId();
    // Seconds since 1970 followed by "000".
    std::string GetCurTimestamp() const;
    // PEM request to its Base64 body on one line, in place; empty when the
    // markers are missing.
    std::string P10ToString(std::string& p10Str) const;
    static char* TrimStr(const char* source, char* trimstr);

    int GetSignCertInfo(QG_CertInfo* stCertInfo) const;
    std::string GetSignCertSn() const;

protected:
    HttpReqBase* CreateHttpReq(int reqCmd);

private:
    OnlineCertProvider() = default;
};

// Error codes of the table.
enum {
    CERTPAIR_OK = 0,
    CERTPAIR_NOT_IMPLEMENTED = -1001,
    CERTPAIR_NULL_PARAM = -1010,
    CERTPAIR_BAD_JSON = -1011,
    CERTPAIR_BAD_PROTOCOL = -1012,
    CERTPAIR_BAD_PARAMS = -1013,
    CERTPAIR_BAD_REPLY = -1030,
    CERTPAIR_BAD_RESULT = -1031,
    CERTPAIR_SERVER_REFUSED = -1050,
    CERTPAIR_SIGNATURE = -1060,
    CERTPAIR_CURL_INIT = -1071,
    CERTPAIR_CONNECT = -1072,
    CERTPAIR_BASE64 = -1073,
    CERTPAIR_HTTP_STATUS = -1074,
    CERTPAIR_GEN_KEY = -1080,
    CERTPAIR_CREATE_P10 = -1081,
    CERTPAIR_IMPORT = -1082,
    CERTPAIR_GET_CERT = -1083,
    CERTPAIR_CERT_INFO = -1084,
    CERTPAIR_FINGERPRINT = -1108,
};

#endif
