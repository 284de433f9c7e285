/*
 * Serves the work-mode actions from one method: the body is parsed, the current mode is read for
 * the device's id, the branch for the action sets a result, and one action reply carries it to the
 * UI. The guarded branches go through CodeMatches first, so a wrong code leaves the mode and the
 * keep-alive as they were.
 */
#include "UIWorkModeHandler.h"

#include "AuthClientService.h"
#include "Runtime/WorkModeCode.h"
#include "VerifyCodeCheck.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <ModeHelper.h>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstring>

namespace {

// Reads the challenge and the typed code under the given member names and wipes its copy of the
// code after the check. A missing member stays empty, which the check refuses and counts as a
// wrong code.
bool CodeMatches(const neb::CJsonObject& req, const char* challengeName = "sn", const char* codeName = "code")
{
    std::string sn;
    std::string code;
    req.Get(challengeName, sn);
    req.Get(codeName, code);
    bool ok = CheckVerifyCode(sn, code);
    if (!code.empty()) OPENSSL_cleanse(&code[0], code.size());
    if (!ok) TvnWriteLog(V4LOG_ERROR, "验证码校验错误");
    return ok;
}

}  // namespace

int CUIWorkModeHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_DEBUG, "CUIWorkModeHandler DealUIRequest begin!");
    neb::CJsonObject req;
    if (data != nullptr && len > 0) {
        std::string body(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
        // A body that does not parse becomes an empty object: the query needs no members, and the
        // guarded actions then fail their code check.
        if (!req.Parse(body)) req.Clear();
    }
    std::string id = get_device_uuid();
    int mode = WM_GetWorkMode(id.c_str(), id.size());
    neb::CJsonObject out;
    int ret = 0;
    if (m_strAction == "UIQueryWM") {
        if (mode < 0) {
            TvnWriteLog(V4LOG_DEBUG, "CUIWorkModeHandler DealUIRequest mode =%d!", mode);
            ret = V4_E_WORK_MODE_QUERY_FAILED;
        } else {
            out.Add("workmode", mode);
        }
    } else if (m_strAction == "UIUpdateWM") {
        // The conditions below run in order, so the mode is changed only after the code was
        // accepted and the wanted value lies between QG_WM_NORMAL and QG_WM_ISOLATION.
        int32 wanted = -1;
        if (!CodeMatches(req)) {
            ret = V4_E_WORK_MODE_VERIFY_CODE;
        } else if (!req.Get("workmode", wanted) || wanted < QG_WM_NORMAL || wanted > QG_WM_ISOLATION ||
                   WM_ChgAndSaveMode(wanted, id.c_str(), id.size()) != 0) {
            ret = V4_E_WORK_MODE_SWITCH_FAILED;
        }
    } else if (m_strAction == "VerifyCode") {
        // The uninstall dialog's serial and the code the user typed: only
        // the answer leaves the service.
        if (!CodeMatches(req, "RandomNumber", "Captcha")) ret = V4_E_WORK_MODE_VERIFY_CODE;
    } else if (m_strAction == "UICloseSvcKeepalive") {
        if (CodeMatches(req)) {
            CAuthClientService::Instance()->StopSvcKeepAlive(true);
        } else {
            ret = V4_E_WORK_MODE_VERIFY_CODE;
        }
    }
    ActionResponseToUI(ret, std::string(), out);
    TvnWriteLog(V4LOG_DEBUG, "CUIWorkModeHandler DealUIRequest end!");
    return ret;
}
