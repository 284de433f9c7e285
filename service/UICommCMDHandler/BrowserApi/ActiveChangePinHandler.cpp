/*
 * Changes the key's PIN from a JSON request and, on success, stops the client service before it
 * answers. DealUIRequest parses both PINs into a local structure, passes it to ChangeUKPIN and
 * wipes it on either outcome. Whichever step fails first leaves its text in m_szErrInfo, and
 * SendErrInfo sends that text with the code.
 */
#include "ActiveChangePinHandler.h"

#include "ActiveKeyData.h"
#include "AuthClientService.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

namespace {

// Request bodies are short JSON objects.
const int kPinBodyRoom = 4096;

// A PIN needs room for its terminating zero: in a field of 256 bytes, 255 fit and 256 are refused.
// When it does not fit, the field is left untouched. The temporary copy is wiped either way.
bool CopyPin(const neb::CJsonObject& req, const char* key, char* field, size_t size)
{
    std::string pin;
    req.Get(key, pin);
    bool fits = pin.size() < size;
    if (fits) memcpy(field, pin.c_str(), pin.size() + 1);
    OPENSSL_cleanse(&pin[0], pin.size());
    return fits;
}

}  // namespace

CActiveChangeUKPinCMDDeal::~CActiveChangeUKPinCMDDeal() { SetFd(-1); }

int CActiveChangeUKPinCMDDeal::ParseUKPinJson(const unsigned char* data, int len, _st_UKPINInfo* info)
{
    // Zeroing first means that every early return leaves empty PINs, never leftover stack bytes.
    memset(info, 0, sizeof(*info));
    if (data == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CActiveChangeUKPinCMDDeal::ParseUKPinJson invalid data");
        return V4_E_INNER_DATA_ERROR;
    }
    neb::CJsonObject req;
    if (ParseJsonRequest(data, len, kPinBodyRoom, req) != 0) return V4_E_INNER_DATA_ERROR;
    bool fits = CopyPin(req, "oldpin", info->szOldPwd, sizeof(info->szOldPwd));
    // CopyPin stands before "&& fits" so that the new PIN is still read when the old one was too
    // long.
    fits = CopyPin(req, "newpin", info->szNewPwd, sizeof(info->szNewPwd)) && fits;
    std::string printed = req.ToString();
    OPENSSL_cleanse(&printed[0], printed.size());
    return fits ? 0 : V4_E_INNER_DATA_ERROR;
}

int CActiveChangeUKPinCMDDeal::ChangeUKPIN(const _st_UKPINInfo& info)
{
    if (!KeyPresent()) {
        snprintf(m_szErrInfo, sizeof(m_szErrInfo), "%s", "口令修改失败：请检查USBKEY是否插入");
        TvnWriteLog(V4LOG_ERROR, "CActiveChangeUKPinCMDDeal::ChangeUKPIN key is not exist");
        return V4_E_KEY_NOT_EXIST;
    }
    char text[1024] = {0};
    int ret = KeyChangePin(info.szOldPwd, info.szNewPwd, text);
    if (ret != 0) {
        // The engine's own text goes to the user, while its return value is only logged and
        // replaced by one fixed code.
        snprintf(m_szErrInfo, sizeof(m_szErrInfo), "%s", text);
        TvnWriteLog(V4LOG_ERROR, "CActiveChangeUKPinCMDDeal::ChangeUKPIN nTmpRet=%d, errorinfo=%s", ret, m_szErrInfo);
        return V4_E_KEY_CHANGE_PIN_ERROR;
    }
    return 0;
}

// Returns the error code itself once the reply is out, so the caller still sees the failure;
// SendActiveError returns 0 in that case.
int CActiveChangeUKPinCMDDeal::SendErrInfo(int code)
{
    TvnWriteLog(V4LOG_ERROR, "CActiveChangeUKPinCMDDeal:ChangeUKPIN failed");
    // The texts are already UTF-8 (this program's own and the engine
    // utility's): a code-page conversion would garble them.
    neb::CJsonObject reply;
    reply.Add("errInfo", std::string(m_szErrInfo, strnlen(m_szErrInfo, sizeof(m_szErrInfo))));
    std::string json = reply.ToString();
    return BuildDataPack(GetFd(), GetCMD(), code, json.data(), static_cast<int>(json.size())) == 0 ? code
                                                                                                  : V4_E_SEND_TIMEOUT;
}

int CActiveChangeUKPinCMDDeal::RefuseRequest(int code)
{
    snprintf(m_szErrInfo, sizeof(m_szErrInfo), "%s", v4_err_desp(code).c_str());
    return SendErrInfo(code);
}

int CActiveChangeUKPinCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) {
        snprintf(m_szErrInfo, sizeof(m_szErrInfo), "%s", "change pin failed：input para invalid");
        return SendErrInfo(V4_E_INNER_DATA_ERROR);
    }
    _st_UKPINInfo info;
    int code = ParseUKPinJson(data, len, &info);
    if (code != 0) {
        snprintf(m_szErrInfo, sizeof(m_szErrInfo), "%s", "change pin failed：parser input para failed");
    } else {
        code = ChangeUKPIN(info);
    }
    // Placed ahead of both the error return and the success path, so the PINs are gone before any
    // reply is sent.
    OPENSSL_cleanse(&info, sizeof(info));
    if (code != 0) return SendErrInfo(code);
    TvnWriteLog(V4LOG_INFO, "CActiveChangeUKPinCMDDeal::ChangeUKPIN success,begin stop");
    // Sessions end before the reply, so a client that reads success can rely on Stop having
    // returned. A failed send does not undo it.
    CAuthClientService::Instance()->Stop();
    return BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0) == 0 ? 0 : V4_E_SEND_TIMEOUT;
}
