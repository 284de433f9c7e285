// The flat interface's error codes, their user texts and its log file.
#include <engutil/QGSMInterface.h>

#include "FlatCommon.h"

#include <cstdio>
#include <string>

using engutil::Util;

namespace {

struct SErrorText {
    int m_code;
    const char* m_text;
};

// Codes and texts for QGSM_GetErrorDesp. A code without a row here gets the generic text with its
// number.
const SErrorText kErrorTexts[] = {
    {0, "成功"},
    {V4_E_ENGINE_PARAM, "组装数据失败，参数无效"},
    {V4_E_KEY_LOCKED, "登录安全模块已被锁住"},
    {V4_E_KEY_WRONG_PIN, "登录口令不正确"},
    {V4_E_KEY_OPEN, "打开设备失败"},
    {V4_E_KEY_NO_CERT, "获取证书失败"},
    {V4_E_KEY_SHARED_PIN, "获取共享口令失败"},
    {V4_E_KEY_EXT_LIB, "USBKEY CSP 补充接口库调用失败"},
    {V4_E_KEY_PIN_CHANGE, "PIN码修改失败"},
    {V4_E_KEY_PIN_LEN, "登录口令长度不正确"},
    {V4_E_NO_KEY, "导出签名公钥失败"},
    {V4_E_SIGN_INIT, "签名操作初始化失败"},
    {V4_E_SIGN_UPDATE, "签名操作更新失败"},
    {V4_E_SIGN_FINAL, "签名操作final失败"},
    {V4_E_VERIFY, "签名验签失败"},
};

}  // namespace

extern "C" {

QG_EXPORT int QGSM_GetLastError()
{
    return Util()->GetErrorCode();
}

QG_EXPORT int QGSM_GetLoginReTryCount()
{
    return Util()->GetTryCount();
}

QG_EXPORT int QGSM_GetErrorDesp(int errorCode, char* outDesp, size_t outLen)
{
    if (!engutil::Checked(outDesp != nullptr, "QGSM_GetErrorDesp")) return -1;
    const char* text = nullptr;
    // The search runs through the whole table, so with a repeated code the last row would win.
    for (const SErrorText& e : kErrorTexts) {
        if (e.m_code == errorCode) text = e.m_text;
    }
    // snprintf cuts the text to outLen and ends it with a terminator; a cut may fall inside a
    // multi-byte character. With outLen 0 nothing is written, which is why the log line below then
    // prints an empty string.
    if (text) snprintf(outDesp, outLen, "%s", text);
    else snprintf(outDesp, outLen, "未知错误码 %d", errorCode);
    TvnWriteLog(V4LOG_ERROR, "QGSM_GetErrorDesp last error %s", outLen ? outDesp : "");
    return 0;
}

QG_EXPORT int InitLog(const char* dirPath)
{
    if (!engutil::Checked(dirPath != nullptr, "InitLog")) return -1;
    // No separator is added: "/tmp/log/" gives "/tmp/log/qg_sm234.log", but "/tmp/log" gives
    // "/tmp/logqg_sm234.log".
    std::string path = std::string(dirPath) + "qg_sm234.log";
    V4LOG_SetLogPath(path.c_str());
    V4LOG_SetLogLevel(V4LOG_INFO);
    TvnWriteLog(V4LOG_INFO, "LogPath:%s", path.c_str());
    return 0;
}

}  // extern "C"
