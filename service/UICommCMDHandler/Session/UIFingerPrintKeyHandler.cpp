/*
 * Both handlers take the same path: parse the JSON request, find the logged-in session it names,
 * send the fingerprint request to that gateway, and answer the UI under code 23 or 24. ret carries
 * the first failure through the whole path: each later step runs only while it is still 0, so the
 * reply reports the step that failed first. FindSession and ReplyFailure are shared, which keeps
 * the refusals of both commands alike.
 */
#include "UIFingerPrintKeyHandler.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstring>

#include "AuthClientService.h"
#include "IAuthServer.h"
#include "SideRequests.h"
#include "v4_error.h"

namespace {

const int kFingerKeyRequestRoom = 4096;
const char kNotSupported[] = "当前服务器不支持指纹认证";

// The logged-in session the request names: 0, -109 or -101.
int FindSession(neb::CJsonObject& req, const char* logName, CAuthServerRef* out)
{
    if (!CAuthClientService::Instance()->IsServiceAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "%s not auth success", logName);
        return V4_E_NOT_AUTH_SUCCESS;
    }
    std::string id;
    req.Get("SvrId", id);
    *out = CAuthClientService::Instance()->GetAuthServerRefByID(id);
    if (!*out) {
        TvnWriteLog(V4LOG_ERROR, "%s:find server id\t%s\tfailed", logName, id.c_str());
        return V4_E_FIND_SERVER_FAILED;
    }
    // By now *out is filled, even if this check refuses the session, so a caller must go by the
    // return value and not by whether the reference is set.
    if ((*out)->m_AuthStatus != E_SVR_AS_AUTHED) {
        TvnWriteLog(V4LOG_ERROR, "%s %s not auth success", logName, (*out)->server_name().c_str());
        return V4_E_NOT_AUTH_SUCCESS;
    }
    return 0;
}

// The error object with the failure code as status. The texts are UTF-8
// already: no conversion.
int ReplyFailure(CUICommandBaseHandler* h, int code, int ret, std::string text, const char* logName)
{
    // The text is chosen in three steps: the caller's own, then the description of ret, then the
    // handler's name, as in "UIDeleteFingerPrintKey failed". ErrorInfo is therefore never empty.
    if (text.empty()) text = v4_err_desp(ret);
    if (text.empty()) {
        TvnWriteLog(V4LOG_ERROR, "%s m_szErrorInfo is null, nRet=%d", logName, ret);
        text = std::string(logName) + " failed";
    }
    neb::CJsonObject o;
    o.Add("ErrorInfo", text);
    std::string out = o.ToString();
    TvnWriteLog(V4LOG_ERROR, "%s UI response data:%s", logName, out.c_str());
    if (h->BuildDataPack(h->GetFd(), code, ret, out.data(), (int)out.size()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s BuildDataPack error, net error no is:%d", logName, errno);
    }
    // Hands back the failure it was given, not the result of the send, which is only logged.
    return ret;
}

}  // namespace

int CUIRequestFingerPrintKey::DealUIRequest(const unsigned char* data, int len)
{
    const char* logName = "UIRequestFingerPrintKey";
    TvnWriteLog(V4LOG_INFO, "Deal UIRequestFingerPrintKey Request() start---");
    neb::CJsonObject req;
    int ret = data == nullptr || len <= 0 ? V4_E_PARAMETER_INVALID : ParseJsonRequest(data, len, kFingerKeyRequestRoom, req);
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "UIRequestFingerPrintKey input para is null");
    CAuthServerRef ps;
    if (ret == 0) ret = FindSession(req, logName, &ps);
    std::string text;
    std::string devId, devName;
    // A member the request lacks leaves its string empty. Both values are used only if ret is
    // still 0 below.
    req.Get("DeviceID", devId);
    req.Get("DeviceName", devName);
    CRequestFingerPrintKey request;
    // ret == 0 means FindSession filled ps, so the session pointer is valid here. The assignment
    // inside the condition keeps 0 on success and otherwise takes over the request's own code for
    // the reply.
    if (ret == 0 && (ret = request.DoRequest(ps.get(), devName.c_str(), devId.c_str())) != 0) {
        TvnWriteLog(V4LOG_ERROR, "UIRequestFingerPrintKey DoRequest failed nRet=%d", ret);
        // Only -600 gets a text here. For other codes text stays empty and ReplyFailure looks the
        // description up.
        if (ret == -600) text = kNotSupported;
    }
    if (ret != 0) {
        ReplyFailure(this, 23, ret, text, logName);
    } else {
        // Zeroed first, so that a key that was not filled in reads as an empty string and not as
        // stack contents.
        char key[256] = {0};
        request.GetFingerPrintKey(key, sizeof(key));
        std::string id;
        req.Get("SvrId", id);
        neb::CJsonObject o;
        o.Add("SvrId", id);
        // Limits the id to 255 bytes; a shorter one passes unchanged.
        o.Add("UserUUID", ps->getUserUUID().substr(0, 255));
        o.Add("UserFingerKey", std::string(key));
        std::string out = o.ToString();
        // The reply carries the key: it is not logged.
        if (BuildDataPack(GetFd(), 23, 0, out.data(), (int)out.size()) != 0) {
            TvnWriteLog(V4LOG_ERROR, "UIRequestFingerPrintKey BuildDataPack error,net error no is:%d", errno);
        }
        // Has to follow the send, which still reads out. With three members added, out is not
        // empty here.
        OPENSSL_cleanse(key, sizeof(key));
        OPENSSL_cleanse(&out[0], out.size());
    }
    TvnWriteLog(V4LOG_INFO, "Deal UIRequestFingerPrintKey Request() end, nRet=%d---", ret);
    // The value tells how the key request went, not the reply: if BuildDataPack fails after a good
    // request, the error is logged and 0 is still returned.
    return ret;
}

int CUIDeleteFingerPrintKey::DealUIRequest(const unsigned char* data, int len)
{
    const char* logName = "UIDeleteFingerPrintKey";
    TvnWriteLog(V4LOG_INFO, "Deal UIDeleteFingerPrintKey Request() start---");
    neb::CJsonObject req;
    int ret = data == nullptr || len <= 0 ? -1 : ParseJsonRequest(data, len, kFingerKeyRequestRoom, req);
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "UIDeleteFingerPrintKey input para is null");
    CAuthServerRef ps;
    if (ret == 0) ret = FindSession(req, logName, &ps);
    std::string text, devId;
    req.Get("DeviceID", devId);
    // The same pattern as the key request: the temporary object lives until the whole condition
    // has been evaluated, and ps is valid because ret is 0.
    if (ret == 0 && (ret = CDeleteFingerPrintKey().DoDelete(ps.get(), devId.c_str())) != 0) {
        TvnWriteLog(V4LOG_ERROR, "UIDeleteFingerPrintKey DoDelete failed nRet=%d", ret);
        if (ret == -600) text = kNotSupported;
    }
    // A failure is answered with a JSON error object, a success with status 0 and no body, since a
    // deletion has nothing to hand back.
    if (ret != 0) {
        ReplyFailure(this, 24, ret, text, logName);
    } else if (BuildDataPack(GetFd(), 24, 0, nullptr, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "UIDeleteFingerPrintKey BuildDataPack error,net error no is:%d", errno);
    }
    TvnWriteLog(V4LOG_INFO, "Deal UIDeleteFingerPrintKey Request() end, nRet=%d---", ret);
    return ret;
}
