#include "UILogoutCMDHandler.h"

#include "AuthClientService.h"
#include "AutoAuthTrigger.h"
#include "IAuthServer.h"
#include "LoginQueue.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>

namespace {

const size_t kLogoutTextRoom = 512;

// The gateway id of the request: a string, or a number read as its decimal
// text (a numeric id names that gateway, never every gateway).
std::string RequestedId(const neb::CJsonObject& req)
{
    std::string id;
    if (req.Get("SvrId", id)) return id;
    int64 number = 0;
    if (req.Get("SvrId", number)) return std::to_string(number);
    return std::string();
}

}  // namespace

int CUILogoutCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    std::string errInfo;
    int ret = 0;
    std::string svrId;
    if (data == nullptr || len <= 0) {
        errInfo = "登录请求数据无效!";
        ret = V4_E_INNER_DATA_ERROR;
    } else {
        neb::CJsonObject req;
        std::string body(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
        if (req.Parse(body)) svrId = RequestedId(req);
        CAuthClientService* svc = CAuthClientService::Instance();
        // Logins still waiting for a thread end here, before they reach a
        // gateway.
        CLoginQueue::Instance()->CancelWaiting(svrId);
        if (svrId.empty()) {
            svc->Stop();
        } else {
            m_strUid = svrId;
            CAuthServerRef ps = svc->GetAuthServerRefByID(svrId);
            if (!ps) {
                errInfo = CutBetweenCharacters("退出失败，不存在ID为[" + svrId + "]的认证服务器", kLogoutTextRoom);
                ret = V4_E_FIND_SERVER_FAILED;
            } else {
                CAutoAuthTrigger::Instance()->CloseAutoReAuth(ps.get());
                // A login still running is ended first (the logout waits for
                // it), and one taken but not yet begun never begins.
                ps->CancelLogins();
                if (ps->Logout(false) != 0) {
                    errInfo = "退出登录失败";
                    ret = V4_E_LOGOUT_FAIL;
                }
            }
        }
    }
    std::string text;
    if (ret == 0) {
        ConstructActionResponse(m_strAction.c_str(), svrId.c_str(), nullptr, 0, text);
    } else {
        ConstructActionResponse(m_strAction.c_str(), svrId.c_str(), errInfo.c_str(), ret, text);
        ShowMsgNotify(errInfo.c_str());
    }
    return BuildDataPack(GetFd(), 99, ret, text.c_str(), static_cast<int>(text.size()));
}

int CUILogoutCMDHandler::ResponseToUI(int code, const char*)
{
    if (code == 0) return BuildDataPack(GetFd(), 99, 0, nullptr, 0);
    std::string desc = v4_err_desp(code);
    if (desc.size() > kLogoutTextRoom - 1) desc.resize(kLogoutTextRoom - 1);
    std::string text;
    ConstructActionResponse(m_strAction.c_str(), m_strUid.c_str(), desc.c_str(), code, text);
    return BuildDataPack(GetFd(), 99, code, text.c_str(), static_cast<int>(text.size()));
}
