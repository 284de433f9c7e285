#include "AuthMethods.h"

#include <cstring>

#include "KeyDevice.h"

int CCertAuthMethod::VerifyCredential()
{
    // A certificate login that brings the key's PIN opens the key with it.
    size_t pinLen = strnlen(m_Credinfo.szPin, sizeof(m_Credinfo.szPin));
    if (pinLen > 0) {
        int ret = KeyDevice()->Login(m_Credinfo.szPin, static_cast<int>(pinLen));
        if (ret != 0) return Fail(ret, KeyDevice()->GetErrorDesp().c_str());
    }
    return 0;
}
