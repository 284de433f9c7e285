/*
 * Checks, before any gateway exchange, that the USB key is present and logged in. VerifyCredential
 * takes the PIN from the credential copy and passes it to CheckUKeyLogin, which works on the
 * process-wide key engine and leaves a failure's text and number in the base's error fields.
 */
#include "CertAuthMethodBase.h"

#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>
#include <string>

#include "EngineTcUtility.h"
#include "v4_error.h"

int CertAuthMethodBase::VerifyCredential()
{
    if (m_Credinfo.nAuthType != 1) return 0;
    // The copy's field may be full: the PIN is measured within it.
    char pin[sizeof(m_Credinfo.szPin) + 1] = {0};
    memcpy(pin, m_Credinfo.szPin, sizeof(m_Credinfo.szPin));
    int ret = CheckUKeyLogin(pin);
    OPENSSL_cleanse(pin, sizeof(pin));
    return ret;
}

int CertAuthMethodBase::CheckUKeyLogin(const char* pinCdoe)
{
    char pin[256] = {0};
    std::string text;
    int ret = 0;
    // strnlen stops at 256, so n == 256 means no end was found in range; 255 bytes is the longest
    // PIN that reaches Login.
    const size_t n = pinCdoe != nullptr ? strnlen(pinCdoe, sizeof(pin)) : 0;
    CEngineTcUtility* key = CEngineTcUtility::Instance();
    if (key->CheckKeyExist() == 0) {
        TvnWriteLog(V4LOG_ERROR, "CertAuthMethodBase::CheckUKeyLogin CheckKeyExist failed");
        ret = V4_E_KEY_NOT_EXIST;
        text = v4_err_desp(ret);
    } else if (key->IsLogined()) {
        // A key already logged in passes before the PIN is looked at, so no try is spent on it.
        return 0;
    } else if (n >= sizeof(pin)) {
        // Cutting it would try another PIN than the user's and use up a try.
        ret = V4_E_KEY_PIN_LEN_ERROR;
        text = v4_err_desp(ret);
    } else {
        memcpy(pin, pinCdoe, n);
        ret = key->Login(pin, (int)n);
        OPENSSL_cleanse(pin, sizeof(pin));
        if (ret == 0) return 0;
        if (ret == V4_E_KEY_WRONG_PIN) {
            char desp[256] = {0};
            key->GetErrorDesp(desp, sizeof(desp));
            text = desp;
        } else {
            text = v4_err_desp(ret);
        }
    }
    setErrorInfo(text.c_str(), ret);
    TvnWriteLog(V4LOG_ERROR, "CertAuthMethodBase::CheckUKeyLogin failed,Ret= %d:%s", ret, m_ErrorBuf);
    return ret;
}
