/*
 * Runs operations on the security device through the shared CTvnCryptoUtility instance, without a
 * request to the server. For the two classes that take PINs, parseParam must succeed before
 * verify, which hands the stored values to the device. Outcomes travel two ways: opening the
 * device and asking for a certificate return 0 and tell the outcome in the result, while changing
 * the PIN and reading the certificate report failures through Fail.
 */
#include "DeviceOpsAuth.h"

#include <cstring>

#include "DeviceLoginMessage.h"
#include "TvnCryptoUtility.h"

OpenDeviceCertAuthent::~OpenDeviceCertAuthent() { WipeText(m_strPin); }

int OpenDeviceCertAuthent::parseParam(cJSON* param)
{
    if (param == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* pin = JsonString(param, "pin");
    if (pin == nullptr) return Fail(-1, "参数错误：没有找到pin 码");
    if (!JsonInt(param, "serverType", m_nServerType)) return Fail(-1, "参数错误：没有找到serverType");
    m_strPin = pin;
    return 0;
}

int OpenDeviceCertAuthent::verify(IdentityAuthentResult& result)
{
    std::string msg;
    if (OpenDevice(msg) != 0) {
        result.setAuthMessage(msg);
        result.SetErrCode(-1);
    } else {
        result.setAuthMessage("打开设备成功");
        result.SetErrCode(0);
    }
    // The outcome travels in the answer's errcode.
    return 0;
}

int OpenDeviceCertAuthent::OpenDevice(std::string& msg)
{
    int retries = 0;
    // retries is filled by the call and matters only for the wrong-PIN text; any failure becomes
    // -1 for verify.
    int rc = CTvnCryptoUtility::Instance()->Login(m_nServerType, m_strPin.c_str(), static_cast<int>(m_strPin.size()),
                                                  retries);
    if (rc == 0) return 0;
    msg = DeviceLoginText(rc, retries);
    return -1;
}

ModifyKeyPwd::~ModifyKeyPwd()
{
    WipeText(m_strOldPin);
    WipeText(m_strNewPin);
}

int ModifyKeyPwd::parseParam(cJSON* param)
{
    if (param == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* oldPin = JsonString(param, "oldpassword");
    if (oldPin == nullptr) return Fail(-1, "参数错误：没有找到用户名oldpassword");
    const char* newPin = JsonString(param, "newpassword");
    if (newPin == nullptr) return Fail(-1, "参数错误：没有找到用户名newpassword");
    if (!JsonInt(param, "serverType", m_nServerType)) return Fail(-1, "参数错误：没有找到用户名 type ");
    // The PINs are stored only after all three members were found, so a failed parse never mixes
    // an old PIN with a new one.
    m_strOldPin = oldPin;
    m_strNewPin = newPin;
    return 0;
}

int ModifyKeyPwd::ModifyKey(IdentityAuthentResult& result)
{
    char msg[1024] = {0};
    // msg starts zeroed, so Fail gets an empty text if the device side writes none.
    int rc = CTvnCryptoUtility::Instance()->ChangePassword(m_nServerType, m_strOldPin.c_str(), m_strNewPin.c_str(), msg);
    if (rc != 0) return Fail(rc, msg);
    result.SetErrCode(0);
    result.setAuthMessage("success");
    return 0;
}

int QueryWhetherHaveCert::QueryHaveCert(IdentityAuthentResult& result)
{
    // Only the low byte of the answer counts: 0x101 reads as yes, 0x100 as no.
    bool have = (CTvnCryptoUtility::Instance()->IsHaveCert(1) & 0xff) != 0;
    result.setIsHaveCert(have ? "true" : "false");
    result.SetErrCode(0);
    result.setAuthMessage(have ? "success" : "failed");
    return 0;
}

int QueryCertInfo::PreaseCert(IdentityAuthentResult& result)
{
    SCertInfoV3 info;
    // Fields the facade does not fill read as zero; info reaches the result only after a success.
    memset(&info, 0, sizeof(info));
    char msg[256] = {0};
    if (CTvnCryptoUtility::Instance()->PreaseCert(1, &info, sizeof(info), msg, sizeof(msg)) != 0) return Fail(-1, msg);
    result.SetErrCode(0);
    result.setAuthMessage("success");
    result.setCertInfo(info);
    return 0;
}
