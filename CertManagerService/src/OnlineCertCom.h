// The records of the certificate-pair requests and their JSON texts.
#ifndef CERTPAIR_ONLINECERTCOM_H
#define CERTPAIR_ONLINECERTCOM_H

#include <string>

// Header values, secret and body of one request.
struct _st_HttpReqProtal {
    std::string szContentType;
    std::string szAppId;
    std::string szUserId;
    std::string szAuthorization;
    std::string szAuthType;
    // Generated for each request, sent as a header, hashed into the signature and returned as
    // "Respone-ID".
    std::string szRequestId;
    std::string szRequestTimestamp;
    std::string szSignature;
    // Goes into the signature hash and is not sent as a header.
    std::string szAppSecret;
    // The exact text that is both hashed and posted; it must be complete before CurlHttpHandle
    // runs.
    std::string szRequestData;
    bool bPostEnable = true;
    // Assigning a fresh record also restores bPostEnable to true, which clearing the strings one
    // by one would miss.
    void Reset() { *this = _st_HttpReqProtal(); }
};

// The reply envelope.
struct _st_HttpRespProtal {
    std::string message;
    std::string result;
    int code = 0;
    void Reset() { *this = _st_HttpRespProtal(); }
};

struct _st_DoubleCertReqData {
    // Filled from the present signing certificate for an update and left empty for an issue.
    std::string sn;
    std::string p10Data;
    std::string notBefore;
    std::string notAfter;
    std::string deviceType;
    std::string deviceNo;
    std::string deviceName;
    std::string deviceRemark;
    std::string PinCode;
    std::string Country;
    std::string Province;
    std::string City;
    std::string Organize;
    std::string Common;
    std::string Depart;
    std::string Email;
    void Reset() { *this = _st_DoubleCertReqData(); }
    // {"requestData":{"p10Data":..,"sn":..,...,"deviceRemark":..}}
    std::string ToJsonString() const;
};

struct _st_DoubleCertRevokeData {
    std::string sn;
    // Mandatory: the request is refused before sending when it is empty.
    std::string revokeReason;
    void Reset() { *this = _st_DoubleCertRevokeData(); }
    // {"requestData":{"sn":..,"revokeReason":..}}
    std::string ToJsonString() const;
};

struct _st_DoubleCertRespResult {
    std::string encCert;
    // Base64 text, like the two certificates; it is decoded before the import.
    std::string envelopedKey;
    std::string encSn;
    std::string signCert;
    std::string signSn;
    void Reset() { *this = _st_DoubleCertRespResult(); }
    // The success answer: "code" "0", reqCmd, "Respone-ID", result serials.
    std::string ToJsonString(int reqCmd, const char* reqId) const;
};

#endif
