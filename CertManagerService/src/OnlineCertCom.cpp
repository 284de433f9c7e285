/*
 * Turns the request records into the body text that is signed and posted, and the result record
 * into the caller's success answer.
 */
#include "OnlineCertCom.h"

#include <CJsonObject.hpp>

namespace {

// Values go through the JSON writer, so a quote in a value cannot add members.
std::string RequestDataText(const neb::CJsonObject& data)
{
    neb::CJsonObject outer;
    outer.Add("requestData", data);
    return outer.ToString();
}

}  // namespace

std::string _st_DoubleCertReqData::ToJsonString() const
{
    neb::CJsonObject data;
    // The subject fields are not members of the body; they travel inside the PKCS#10 text.
    data.Add("p10Data", p10Data);
    data.Add("sn", sn);
    data.Add("notBefore", notBefore);
    data.Add("notAfter", notAfter);
    data.Add("deviceType", deviceType);
    data.Add("deviceNo", deviceNo);
    data.Add("deviceName", deviceName);
    data.Add("deviceRemark", deviceRemark);
    return RequestDataText(data);
}

std::string _st_DoubleCertRevokeData::ToJsonString() const
{
    neb::CJsonObject data;
    data.Add("sn", sn);
    data.Add("revokeReason", revokeReason);
    return RequestDataText(data);
}

std::string _st_DoubleCertRespResult::ToJsonString(int reqCmd, const char* reqId) const
{
    neb::CJsonObject result;
    // Only the serials go back to the caller; certificates and enveloped key stay out of the
    // answer.
    result.Add("encSn", encSn);
    result.Add("signSn", signSn);
    neb::CJsonObject answer;
    // The code is the text "0" here, whereas ToErrorJsonString writes a number.
    answer.Add("code", std::string("0"));
    answer.Add("reqCmd", reqCmd);
    answer.Add("Respone-ID", std::string(reqId != nullptr ? reqId : ""));
    answer.Add("result", result);
    return answer.ToString();
}
