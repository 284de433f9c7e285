// Device login, logout, presence, key events and the PIN operations.
#include <engutil/EngineTcUtility.h>

#include "UtilCopy.h"

#include <TvnLog.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

// The two wrong-PIN texts end in a colon because the number of tries left is appended to them with
// std::to_string. The other texts are complete as they stand.
const char* const kWrongLoginPin = "登录口令不正确,剩余尝试次数:";
const char* const kWrongOldPin = "旧口令不正确,剩余尝试次数:";
const char* const kLocked = "安全模块已被锁住,请联系管理员进行解锁!";
const char* const kExtLib = "安全模块补充接口库调用失败";
const char* const kOpenFailed = "打开设备失败";
const char* const kPinLength = "口令长度错误";
const char* const kChangeFailed = "PIN码修改失败";

// Folds the engine's many answers into the V4_E_KEY_* results. An answer equal to the base means
// no tries are left, so it shares the locked result with -301. LoginSequence rewrites answers
// above the base to -302 before calling, so a count of tries never reaches this switch. An answer
// that is not listed comes out as V4_E_KEY_OPEN.
int MapLoginAnswer(int answer)
{
    switch (answer) {
    case ENGINE_ANSWER_PIN_TRIES_BASE:
    case -301: return V4_E_KEY_LOCKED;
    case 134:
    case 173:
    case -302: return V4_E_KEY_WRONG_PIN;
    case -309: return V4_E_KEY_SHARED_PIN;
    case -310:
    case -2048: return V4_E_KEY_EXT_LIB;
    case -313: return V4_E_KEY_PIN_LEN;
    default: return V4_E_KEY_OPEN;
    }
}

// Text and result of a failed PIN change or unblock. Both use one table so
// that a missing device and a failed interface library keep their own codes.
int MapPinAnswer(int answer, char* pErrorInfo)
{
    std::string text;
    int result;
    // The engine encodes a wrong PIN as the base plus the tries left: base + 3 gives the text
    // ending in 3 and V4_E_KEY_WRONG_PIN. The comparison is strict, so the base itself, with zero
    // tries left, falls to the locked branch.
    if (answer > ENGINE_ANSWER_PIN_TRIES_BASE) {
        text = kWrongOldPin + std::to_string(answer - ENGINE_ANSWER_PIN_TRIES_BASE);
        result = V4_E_KEY_WRONG_PIN;
    } else if (answer == -301 || answer == ENGINE_ANSWER_PIN_TRIES_BASE) {
        text = kLocked;
        result = V4_E_KEY_LOCKED;
    } else if (answer == -2048 || answer == -310) {
        text = kExtLib;
        result = V4_E_KEY_EXT_LIB;
    } else if (answer == 103 || answer == -303) {
        text = kOpenFailed;
        result = V4_E_KEY_OPEN;
    } else if (answer == -313) {
        text = kPinLength;
        result = V4_E_KEY_PIN_LEN;
    } else {
        text = kChangeFailed;
        result = V4_E_KEY_PIN_CHANGE;
    }
    // The caller's buffer must hold at least 256 bytes, a size this function cannot check. Longer
    // text is cut and still terminated.
    snprintf(pErrorInfo, 256, "%s", text.c_str());
    return result;
}

}  // namespace

// Shared body of LoginDev and LoginNoCheck, run under m_UKeyLock from start to end. The engine
// answers 1 for success, which becomes 0 here; a failure is mapped by MapLoginAnswer and leaves
// the device logged out.
int CEngineTcUtility::LoginSequence(const char* pPwd, int nPwdLen, bool checkFirst)
{
    EngineUtilityLock_Guard guard(m_UKeyLock);
    TvnWriteLog(V4LOG_INFO, "CEngineTcUtility LoginDev begin!");
    // With checkFirst set, an existing session ends the call with 0 and the PIN passed in is never
    // compared.
    if (checkFirst && IsLogined()) {
        TvnWriteLog(V4LOG_INFO, "Engine has logined!");
        return 0;
    }
    TvnWriteLog(V4LOG_DEBUG, "Engine LoginDev --- m_pEngine = %p", static_cast<void*>(m_pEngine));
    int answer = TSE_Login(m_pEngine, pPwd, nPwdLen);
    if (answer == 1) {
        TvnWriteLog(V4LOG_INFO, "CEngineTcUtility LoginDev Success!");
        m_bLogin = true;
        if (!IsLogined()) TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility LoginDev failed!");
        TvnWriteLog(V4LOG_INFO, "CEngineTcUtility LoginDev end, nRet:%d", 0);
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "Engine LoginDev Failed, nRet:%d", answer);
    // For base + 3, m_nLoginReTryCount becomes 3, the text with that count goes to m_szErrorInfo
    // for GetErrorDesp, and the answer turns into -302, which maps to V4_E_KEY_WRONG_PIN. The raw
    // answer appears only in the log line above; the later one shows -302.
    if (answer > ENGINE_ANSWER_PIN_TRIES_BASE) {
        m_nLoginReTryCount = answer - ENGINE_ANSWER_PIN_TRIES_BASE;
        std::string text = kWrongLoginPin + std::to_string(m_nLoginReTryCount);
        engutil::BoundedCopy(m_szErrorInfo, sizeof(m_szErrorInfo), text.c_str());
        answer = -302;
    }
    ERR_EngineTcUtility_error(ENGUTIL_F_LOGIN, ENGUTIL_R_LOGIN_FAIL, __FILE__, __LINE__);
    m_bLogin = false;
    int result = MapLoginAnswer(answer);
    TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility LoginDev end, nRet:%d", answer);
    // LogoutEX is used because, unlike Logout, it does not take m_UKeyLock, which this method
    // already holds.
    LogoutEX();
    return result;
}

int CEngineTcUtility::LoginDev(const char* pPwd, int nPwdLen)
{
    return LoginSequence(pPwd, nPwdLen, true);
}

// Sends the PIN to the engine even when a session is open, so the caller learns whether this PIN
// is accepted.
int CEngineTcUtility::LoginNoCheck(const char* pPwd, int nPwdLen)
{
    return LoginSequence(pPwd, nPwdLen, false);
}

// Logs in, then loads the certificates. A key mismatch is the one certificate failure that undoes
// the login; after any other the call still returns 0, so a card without a certificate can be
// used.
int CEngineTcUtility::Login(const char* pPwd, int nPwdLen)
{
    TvnWriteLog(V4LOG_INFO, "Engine login begin!");
    int rc = LoginDev(pPwd, nPwdLen);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "Engine login:LoginDev failed");
        return rc;
    }
    rc = LoadCert();
    if (rc == 0) return 0;
    if (rc == V4_E_SIGN_KEY_MISMATCH) {
        // The guard inside LoginSequence has been released by now, so Logout takes the lock
        // afresh.
        Logout();
        return V4_E_SIGN_KEY_MISMATCH;
    }
    TvnWriteLog(V4LOG_WARN, "Login LoadCert failed!,password card has no cert");
    return 0;
}

// The engine is told only if it reports an open session, but the cached public key and
// certificates are dropped in either case, even with no engine loaded.
void CEngineTcUtility::Logout()
{
    EngineUtilityLock_Guard guard(m_UKeyLock);
    TvnWriteLog(V4LOG_INFO, "CEngineTcUtility::Logout begin");
    if (m_pEngine && IsLogined()) {
        m_bLogin = false;
        TSE_Logout(m_pEngine);
    }
    CleanCachedPubKey();
    FreeCertCache();
    TvnWriteLog(V4LOG_INFO, "CEngineTcUtility::Logout end");
}

// Differs from Logout in four ways: it takes no lock, does not ask first whether a session is
// open, keeps the certificate cache, and without an engine returns before changing anything.
void CEngineTcUtility::LogoutEX()
{
    if (!m_pEngine) return;
    CleanCachedPubKey();
    m_bLogin = false;
    TSE_Logout(m_pEngine);
}

// Asks the engine rather than trusting m_bLogin, so a session that ended on the device side is
// noticed. Without an engine the answer is false.
bool CEngineTcUtility::IsLogined()
{
    return m_pEngine && TSE_IsLogined(m_pEngine) == 1;
}

// Returns 1 or 0. The engine's own answer is kept in m_nErrorCode when the key is absent; a later
// success does not reset that field.
int CEngineTcUtility::CheckKeyExist()
{
    EngineUtilityLock_Guard guard(m_UKeyLock);
    TvnWriteLog(V4LOG_DEBUG, "CEngineTcUtility::CheckKeyExist begin");
    int rc = TSE_KeyIsExist(m_pEngine);
    int present = 1;
    if (rc != 1) {
        m_nErrorCode = rc;
        present = 0;
    }
    TvnWriteLog(V4LOG_DEBUG, "CEngineTcUtility::CheckKeyExist end");
    return present;
}

unsigned int CEngineTcUtility::CheckKeyEvent()
{
    unsigned int event = 0;
    int rc = TSE_CheckKeyEvent(m_pEngine, &event);
    if (rc != 1) {
        TvnWriteLog(V4LOG_ERROR, "TSE_CheckKeyEvent call failed,nRet = %d", rc);
        // All bits set marks a failed query, so callers must test for this value before reading
        // the result as an event.
        return 0xFFFFFFFFu;
    }
    return event;
}

// Returns 0, -1 for bad arguments, or a result from MapPinAnswer. A null argument gives -1 with no
// text, since pErrorInfo may be the null one; an empty PIN gives -1 with a text. On success
// pErrorInfo is left untouched.
int CEngineTcUtility::ChangePin(const char* oldPassword, const char* newPassword, char* pErrorInfo)
{
    if (!oldPassword || !newPassword || !pErrorInfo) {
        TvnWriteLog(V4LOG_ERROR, "change password invalid parameter");
        return -1;
    }
    if (!*oldPassword || !*newPassword) {
        snprintf(pErrorInfo, 256, "%s", "口令修改失败：新旧密码参数错误");
        TvnWriteLog(V4LOG_ERROR, "change password invalid parameter");
        return -1;
    }
    int answer = TSE_ChangePassword(m_pEngine, oldPassword, static_cast<int>(strlen(oldPassword)), newPassword,
                                    static_cast<int>(strlen(newPassword)));
    if (answer == 1) return 0;
    TvnWriteLog(V4LOG_ERROR, "TSE_ChangePassword return %d", answer);
    return MapPinAnswer(answer, pErrorInfo);
}

// Follows the same contract as ChangePin, including the 256-byte buffer. An answer of base + 2
// gives V4_E_KEY_WRONG_PIN and a text ending in 2.
int CEngineTcUtility::UnblockPin(const char* adminPin, const char* userPin, char* pErrorInfo)
{
    if (!adminPin || !userPin || !pErrorInfo) {
        TvnWriteLog(V4LOG_ERROR, "unblock pin   invalid parameter");
        return -1;
    }
    if (!*adminPin || !*userPin) {
        snprintf(pErrorInfo, 256, "%s", "参数无效");
        TvnWriteLog(V4LOG_ERROR, "unblock pin invalid parameter");
        return -1;
    }
    int answer = TSE_UnblockPin(m_pEngine, adminPin, userPin);
    if (answer == 1) return 0;
    TvnWriteLog(V4LOG_ERROR, "TSE_UnblockPin return %d", answer);
    return MapPinAnswer(answer, pErrorInfo);
}

// Accepts 10 to 16 bytes with at least one digit, one lower-case and one upper-case letter.
// "Abcdefgh1" has 9 and gives -2; "abcdefghi1" is long enough but has no capital and gives -4.
// Other characters are allowed but meet none of the three demands. ChangePin does not call this
// check.
int CEngineTcUtility::CheckKeyPin(const char* pPwd)
{
    if (!pPwd) {
        TvnWriteLog(V4LOG_WARN, "KEY新密码为空!");
        return V4_E_ENGINE_PARAM;
    }
    size_t len = strlen(pPwd);
    if (len <= 9) {
        TvnWriteLog(V4LOG_WARN, "KEY密码至少为10位大小写字母及数字的组合!");
        return -2;
    }
    if (len > 16) {
        TvnWriteLog(V4LOG_WARN, "KEY密码长度不能超过16位!");
        return -3;
    }
    bool digit = false, lower = false, upper = false;
    // The scan stops once all three kinds are seen. Plain range comparisons keep the result
    // independent of the locale and of negative char values.
    for (size_t i = 0; i < len && !(digit && lower && upper); ++i) {
        char c = pPwd[i];
        digit = digit || (c >= '0' && c <= '9');
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (!(digit && lower && upper)) {
        TvnWriteLog(V4LOG_WARN, "KEY密码必须包含数字及大小写字母!");
        return -4;
    }
    return 0;
}

// Both names are ignored, and the engine's answer is returned as it is, without mapping.
int CEngineTcUtility::CreateAppAndContainer(const char*, const char*)
{
    return TSE_CreateAppContainer(m_pEngine);
}
