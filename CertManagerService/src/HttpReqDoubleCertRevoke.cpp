/*
 * Revokes the device's current certificate pair with a single POST. ParseParam calls back into
 * InitHttpReqBody, the resulting record becomes the body, and the stored code then selects the
 * answer.
 */
#include "HttpReqDoubleCertRevoke.h"

#include "OnlineCertProvider.h"

HttpDoubleCertReqRevoke::HttpDoubleCertReqRevoke()
{
    // The provider sets neither command nor path for this class, so both are fixed here.
    SetReqCmd(3);
    SetUrlMethod("/mobile-service/ca-api/v1.0/cert/revoke/sign-enc");
}

int HttpDoubleCertReqRevoke::InitHttpReqBody(neb::CJsonObject& jsonObj)
{
    m_ReqData.Reset();
    neb::CJsonObject params;
    if (!JsonObjectMember(jsonObj, "params", params)) return CERTPAIR_BAD_PARAMS;
    // The serial is always the device's, never the caller's.
    m_ReqData.sn = OnlineCertProvider::Instance()->GetSignCertSn();
    m_ReqData.revokeReason = JsonText(params, "revokeReason");
    // An unreadable certificate gives an empty serial and is reported ahead of a missing reason.
    if (m_ReqData.sn.empty()) return CERTPAIR_GET_CERT;
    if (m_ReqData.revokeReason.empty()) return CERTPAIR_BAD_PARAMS;
    return 0;
}

// Nothing is taken from the reply, so the serials in the success answer are empty.
int HttpDoubleCertReqRevoke::InitHttpRespResult(neb::CJsonObject&) { return 0; }

int HttpDoubleCertReqRevoke::RequestHandle(neb::CJsonObject& jsonObj)
{
    int rc = ParseParam(jsonObj);
    if (rc == 0) {
        m_httpReqProtal.szRequestData = m_ReqData.ToJsonString();
        std::string unused;
        rc = CurlHttpHandle(m_httpReqHead, m_httpRespHead, unused);
    }
    m_nErrCode = rc;
    return rc;
}

std::string HttpDoubleCertReqRevoke::GetRespResultJson() { return AnswerFrom(m_RespResult); }
