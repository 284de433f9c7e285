/*
 * Changes a USB key's PIN or hands a password change to a gateway's session, as LoginType decides.
 * ParseChangePwdJson fills the fixed member buffers, from which FillChangeRecord makes the record
 * each branch needs, and each branch sends its own reply. A PIN change runs in a set order under a
 * process-wide lock: open the report channel, change the PIN, reply, send the report, and on
 * success stop the service. The records and the member passwords are wiped after use.
 */
#include "UIChangePwdCMDHandler.h"

#include "EngineTcUtility.h"
#include "v4_error.h"

#include <engutil/QGSMInterface.h>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "ChannelBase.h"  // the gateway channel the PIN report is sent on
#include "TerminalCMD.h"
#include "v4_util.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The decryption buffer: the request must stay below it.
const int kChangePwdRequestRoom = 4096;
std::mutex g_pinChangeLock;

// A value longer than size - 1 bytes is cut, and the field is always terminated.
void CopyField(char* field, size_t size, const std::string& value)
{
    snprintf(field, size, "%s", value.c_str());
}

// At most size - 1 characters of text; a longer one is cut. No copy is
// left behind elsewhere (the texts are passwords).
void CutInto(char* field, size_t size, const char* text)
{
    size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

// A template because the PIN report and the gateway change are separate types sharing these member
// names. Name and password fields of Record must hold at least 200 bytes, since CutInto is told
// that size and not the real one.
template <class Record>
void FillChangeRecord(Record& r, const CUIChangePwdCMDHandler& h)
{
    // At most 199 characters of each text in the records handed on.
    CutInto(r.szName, 200, h.m_szName);
    CutInto(r.szOldPwd, 200, h.m_szOldPwd);
    CutInto(r.szNewPwd, 200, h.m_szNewPwd);
    snprintf(r.szServerUid, sizeof(r.szServerUid), "%s", h.m_szServerUid);
    r.nLoginType = h.m_nLoginType;
}

}  // namespace

// Command 8 answers as the action does, on its own code.
CUIChangePwdCMDHandler::CUIChangePwdCMDHandler(int fd) : CUICommandBaseHandler(8, fd), m_nCMD(8)
{
    m_strAction = "UIChangePwd";
}

CUIChangePwdCMDHandler::CUIChangePwdCMDHandler(const std::string& action, int fd)
    : CUICommandBaseHandler(action, fd), m_nCMD(8)
{
}

CUIChangePwdCMDHandler::~CUIChangePwdCMDHandler()
{
    // OPENSSL_cleanse is used because a plain memset of memory about to die may be optimized away.
    OPENSSL_cleanse(m_szOldPwd, sizeof(m_szOldPwd));
    OPENSSL_cleanse(m_szNewPwd, sizeof(m_szNewPwd));
}

int CUIChangePwdCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return V4_E_INNER_DATA_ERROR;
    neb::CJsonObject request;
    if (ParseJsonRequest(data, len, kChangePwdRequestRoom, request) != 0) {
        CAuthClientService::Instance()->ShowMsgNotify("修改密码失败:数据错误");
        return V4_E_INNER_DATA_ERROR;
    }
    ParseChangePwdJson(request);
    // Only LoginType 1 means the key's PIN; any other value, including the default 0 of a request
    // without it, goes to the gateway. Both branches have replied by the time they return, so
    // their codes are not passed on.
    if (m_nLoginType == 1) {
        ChangeUSBKEYPIN();
    } else {
        ChangeUSERPWD();
    }
    return 0;
}

int CUIChangePwdCMDHandler::ParseChangePwdJson(neb::CJsonObject& request)
{
    std::string text;
    // Each key is optional, and one that is missing leaves its member at the initial zero bytes.
    if (request.Get("SvrId", text))
        CopyField(m_szServerUid, sizeof(m_szServerUid), CutBetweenCharacters(text, sizeof(m_szServerUid)));
    int32 type = 0;
    if (request.Get("LoginType", type)) m_nLoginType = type;
    if (request.Get("UserName", text)) CopyField(m_szName, sizeof(m_szName), text);
    if (request.Get("OldPassword", text)) CopyField(m_szOldPwd, sizeof(m_szOldPwd), text);
    if (request.Get("NewPassword", text)) CopyField(m_szNewPwd, sizeof(m_szNewPwd), text);
    // text may still hold a password. For an empty string, &text[0] is the terminator and zero
    // bytes are wiped.
    OPENSSL_cleanse(&text[0], text.size());
    return 0;
}

int CUIChangePwdCMDHandler::ChangeUSBKEYPIN()
{
    sTerminalCMDChangePwd report;
    FillChangeRecord(report, *this);
    ST_KeyChangePinResult result;
    CAuthServerRef server = CAuthClientService::Instance()->GetAuthServerRefByID(m_szServerUid);
    CAuthClientService* svc = CAuthClientService::Instance();
    CEngineTcUtility* dev = CEngineTcUtility::Instance();
    int code = 0;
    std::string replyText;
    CKeyPinChangeCMD* reporter = CKeyPinChangeCMD::Instance();
    // The changes share the report's channel: one at a time.
    std::lock_guard<std::mutex> one(g_pinChangeLock);
    bool reportOpen = false;
    if (CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bCheckKeyPwd && dev->CheckKeyPin(m_szNewPwd) != 0) {
        svc->ShowMsgNotify("修改PIN码失败,请输入长度10-16位，且包含数字及大、小写字母的组合");
        code = V4_E_KEY_VERIFY_FAILED;
    } else {
        // A refusal by the rule never reaches the key, so nothing is reported;
        // otherwise the channel opens while the key is still logged in.
        if (server && server->GetProtocolType() == SVC_SSL && server->IsAuthed()) {
            // A channel that cannot be opened is logged but does not stop the PIN change;
            // reportOpen then keeps SendReport from being called.
            reportOpen = reporter->Connect(report) == 0;
            if (!reportOpen) TvnWriteLog(V4LOG_ERROR, "key pin change report to gateway %s failed", m_szServerUid);
        }
        char error[1024] = {0};
        if (dev->ChangePin(m_szOldPwd, m_szNewPwd, error) == 0) {
            svc->ShowMsgNotify("修改PIN码成功!");
        } else {
            error[sizeof(error) - 1] = '\0';
            replyText = error[0] != '\0' ? error : "修改PIN码失败";
            svc->ShowMsgNotify(replyText.c_str());
            // The client's reply keeps the UTF-8 text, while the gateway's report carries the
            // converted one.
            std::string local = util::v4_utf8tostr(replyText.c_str());
            result.nResult = 1;
            snprintf(result.sError, sizeof(result.sError), "%s", local.c_str());
            // The length counts the terminator: an error text of 3 bytes is reported as 4.
            result.nErrorLen = static_cast<int16_t>(strlen(result.sError) + 1);
            code = V4_E_KEY_CHANGE_PIN_ERROR;
        }
    }
    ActionResponseToUI(code, replyText, std::string());
    // A failed change is reported too, with nResult 1 and the error text set above.
    if (reportOpen && reporter->SendReport(result) != 0)
        TvnWriteLog(V4LOG_ERROR, "key pin change report to gateway %s failed", m_szServerUid);
    OPENSSL_cleanse(&report, sizeof(report));
    // Stopping comes last, after the client has its answer and the report has gone out. The lock
    // is still held here.
    if (code == 0) {
        svc->Stop();
        svc->NotifyStateChange(nullptr, -1, "密码修改成功");
    }
    return code;
}

int CUIChangePwdCMDHandler::ChangeUSERPWD()
{
    stChangePwd change;
    FillChangeRecord(change, *this);
    CAuthServerRef server = CAuthClientService::Instance()->GetAuthServerRefByID(m_szServerUid);
    int code = 0;
    char text[1024] = {0};
    if (!server) {
        snprintf(text, sizeof(text), "未找到id为[%s]的服务器", m_szServerUid);
        code = V4_E_FIND_SERVER_FAILED;
    } else {
        code = server->ChangePwd(change);
        // On failure the client sees the gateway's name and its session's error, joined by a
        // colon; on success the text stays empty.
        if (code != 0) snprintf(text, sizeof(text), "%s:%s", server->server_name().c_str(), server->m_ErrorBuf);
    }
    OPENSSL_cleanse(&change, sizeof(change));
    ActionResponseToUI(code, text, std::string());
    return code;
}
