/*
 * Passes a request's whole JSON body to the gateway session that its "svrID" names, and answers
 * with that session's result. Bad input and an unknown gateway go through the same reply path as a
 * refusal by the session, so the caller gets a reply with the code in each case.
 */
#include "UIConfigServerHandler.h"

#include "AuthClientService.h"
#include "IAuthServer.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>

namespace {

const int kUnknownGateway = -180;

}  // namespace

int SetServerSpecialConfInfo(const std::string& svrId, const std::string& conf)
{
    CAuthServerRef ps = CAuthClientService::Instance()->GetAuthServerRefByID(svrId);
    if (!ps) {
        TvnWriteLog(V4LOG_ERROR, "Set Server Special Conf Info failed,server %s not exist", svrId.c_str());
        return kUnknownGateway;
    }
    return ps->SetSpecialConfInfo(conf.c_str());
}

int CUIConfigServerHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_INFO, "============================  Alg DealUIRequest Begin!  ============================");
    std::string errInfo;
    int ret;
    if (data == nullptr || len <= 0) {
        errInfo = "请求数据无效!";
        TvnWriteLog(V4LOG_ERROR, "Request Data InValid!");
        ret = V4_E_INNER_DATA_ERROR;
    } else {
        // The length bounds the search for a zero byte, so a body without a terminator is not read
        // past len, and one with padding zeros is cut at the first.
        std::string body(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
        neb::CJsonObject req;
        std::string svrId;
        // If parsing fails, svrId stays empty and the lookup decides the outcome; no separate
        // error is raised here.
        if (req.Parse(body)) req.Get("svrID", svrId);
        ret = SetServerSpecialConfInfo(svrId, body);
    }
    TvnWriteLog(V4LOG_INFO, "============================  Alg DealUIRequest End!  ============================");
    std::string text;
    if (ret == 0) {
        neb::CJsonObject reply;
        reply.Add("Action", m_strAction);
        reply.Add("errCode", 0);
        text = reply.ToString();
    } else {
        // errInfo has text only for an invalid request; for other failures, such as -180, the code
        // alone tells the reason.
        ConstructActionResponse(m_strAction.c_str(), nullptr, errInfo.c_str(), ret, text);
    }
    BuildDataPack(GetFd(), 99, ret, text.c_str(), static_cast<int>(text.size()));
    return ret;
}
