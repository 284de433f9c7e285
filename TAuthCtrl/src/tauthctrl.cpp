// The exported C functions: each runs one command through the dispatcher
// and keeps the text of the last error.
#include "tauthctrl.h"

#include "ActiveCommandDispense.h"
#include "ActiveCommands.h"
#include "AppToken.h"

#include <cstdio>
#include <cstring>

namespace {

// One process-wide buffer, as the callers expect; concurrent calls
// overwrite each other's text.
char m_szError[kTacErrorTextSize];

const char kUnknown[] = "未知错误";
const char kUnknownAscii[] = "unkown error";
const char kBadParam[] = "参数错误";
const char kBadToken[] = "应用程序令牌不合法";

void ClearError() { memset(m_szError, 0, sizeof(m_szError)); }
void SetError(const char* text) { snprintf(m_szError, sizeof(m_szError), "%s", text); }

// Runs cmd; 99 with failureText when the dispatcher fails, else the status.
int Run(int cmd, const void* in, void* out, const char* failureText = kUnknown)
{
    CActiveCommandDispense dispense;
    int status = 0;
    if (dispense.StartupProcess()->CommandDeal(cmd, in, &status, m_szError, out) != 0) {
        SetError(failureText);
        return 99;
    }
    return status;
}

// 0 when the token may proceed, else 98 with the text set.
int CheckToken(const char* token)
{
    if (token == nullptr) {
        SetError(kBadParam);
        return 98;
    }
    if (!TacIsAppToken(token)) {
        SetError(kBadToken);
        return 98;
    }
    return 0;
}

// Clears the error; -1 with its text for a missing request or reply room,
// or a request past the request buffer (16372 body bytes: a longer text is
// refused rather than cut), else 0.
int RefuseJsonAction(const char* request, bool replyRoom)
{
    ClearError();
    if (request == nullptr || !replyRoom) {
        SetError("JsonActionDeal para error");
        return -1;
    }
    if (strnlen(request, TAC_MAX_REQUEST_BODY + 1) > TAC_MAX_REQUEST_BODY) {
        SetError("JsonActionDeal request too long");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int TAC_Init(void) { return 0; }

int Login(TAC_LoginInfo* info)
{
    ClearError();
    if (info == nullptr) {
        SetError(kBadParam);
        return 98;
    }
    int ret = CheckToken(info->szToken);
    return ret != 0 ? ret : Run(4, info, nullptr);
}

int Logout(const char* token)
{
    ClearError();
    int ret = CheckToken(token);
    return ret != 0 ? ret : Run(5, nullptr, nullptr);
}

int QueryQuillGateStatus(const char* token, TAC_QuillgateStatus* status)
{
    ClearError();
    int ret = CheckToken(token);
    if (ret != 0) return ret;
    if (status == nullptr) return -1;
    status->nAuthEvent = 0;
    return Run(216, nullptr, status);
}

int HeartBeat(const char* token)
{
    ClearError();
    int ret = CheckToken(token);
    return ret != 0 ? ret : Run(217, nullptr, nullptr);
}

int GetUserInfo(TAC_UserInfo* info)
{
    if (info == nullptr) return -1;
    ClearError();
    memset(info, 0, sizeof(*info));
    return Run(201, nullptr, info);
}

int GetAppUserInfo(const char* ip, short port, const char* url, void* out)
{
    if (out == nullptr) return -1;
    ClearError();
    TacSsoRequest req;
    memset(&req, 0, sizeof(req));
    // Null or over-long arguments are refused rather than cut: a cut
    // address would name another host.
    if (ip == nullptr || url == nullptr || strnlen(ip, sizeof(req.szIp)) >= sizeof(req.szIp) ||
        strnlen(url, sizeof(req.szUrl)) >= sizeof(req.szUrl)) {
        SetError(kBadParam);
        return -1;
    }
    memcpy(req.szIp, ip, strlen(ip));
    memcpy(req.szUrl, url, strlen(url));
    req.nPort = port;
    memset(out, 0, TAC_SSO_OUTPUT_SIZE);
    return Run(204, &req, out);
}

int GetUASToken(TAC_UASToken* token)
{
    if (token == nullptr) return -1;
    ClearError();
    memset(token, 0, sizeof(*token));
    return Run(219, nullptr, token);
}

int GetSignAndToken(const char* random, TAC_SignValAndToken* out)
{
    if (random == nullptr || out == nullptr) return -1;
    ClearError();
    memset(out, 0, sizeof(*out));
    return Run(210, random, out);
}

int GetUserCertInfo(TAC_UserCertInfo* info)
{
    if (info == nullptr) return -1;
    ClearError();
    memset(info, 0, sizeof(*info));
    return Run(214, nullptr, info);
}

int GetWebServiceAddr(std::list<_st_TAC_GateWayIP>* list)
{
    if (list == nullptr) return -1;
    ClearError();
    list->clear();
    return Run(218, nullptr, list);
}

int ChangeUKeyPin(TAC_UKPINInfo* pin)
{
    ClearError();
    if (pin == nullptr) {
        SetError("invalid para");
        return 98;
    }
    return Run(220, pin, nullptr, kUnknownAscii);
}

int JsonActionDeal(const char* request, char* reply)
{
    int refused = RefuseJsonAction(request, reply != nullptr);
    return refused != 0 ? refused : Run(99, request, reply, kUnknownAscii);
}

int JsonActionDealSized(const char* request, char* reply, int replySize)
{
    int refused = RefuseJsonAction(request, reply != nullptr && replySize > 0);
    if (refused != 0) return refused;
    CActiveCommandDispense dispense;
    int status = 0;
    if (dispense.JsonActionDeal(request, &status, m_szError, reply, replySize) != 0) {
        SetError(kUnknownAscii);
        return 99;
    }
    return status;
}

int GetErrInfo(char* buf, int len)
{
    if (buf == nullptr || len <= 0) return -1;
    memset(buf, 0, static_cast<size_t>(len));
    // At most len bytes, the last one the NUL.
    size_t n = strnlen(m_szError, sizeof(m_szError));
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(buf, m_szError, n);
    return 0;
}

int IsLogined(void)
{
    TAC_UserInfo info;
    return GetUserInfo(&info) == 0 && info.nAuthResult != 0 ? 1 : 0;
}

}  // extern "C"
