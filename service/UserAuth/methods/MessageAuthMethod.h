// The SMS code factor (auth type 16): the gateway sends the user a code on
// request, and the code the user typed is submitted on the login's open
// authentication channel. Its state belongs to the login that waits for it.
#ifndef USERAUTH_MESSAGEAUTHMETHOD_H
#define USERAUTH_MESSAGEAUTHMETHOD_H

#include <stdint.h>

#include "IAuthMethod.h"

class CChannelBase;

class CMessageAuthMethod : public IAuthMethod {
public:
    explicit CMessageAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 16) {}
    ~CMessageAuthMethod() override;
    // 0, or -1 for a null code or a length outside 1 to 99 (the old code stays).
    int SetMessageCode(const char* pMessageCode, int nCodeLen);
    int DoAuth(IAuthServer* server) override;

    // Asks the gateway to send the user a code: 0, or -701 when the write fails.
    int SendAuthRequest(CChannelBase* ch);
    // Reads the gateway's answer to the code request: its interval number,
    // or -704 (broken reply, text in pszErrorInfo) or the gateway's refusal
    // (the error table's row, -104 for a number it lacks; the gateway's text
    // in pszErrorInfo, cut to len - 1 bytes).
    int RecvIntervalTime(CChannelBase* ch, char* pszErrorInfo, int len);
    uint16_t GetIntervalTime() const { return m_nIntervalTime; }

private:
    int SendMessageCode(CChannelBase* ch);
    // Empty until the user's code arrives: no code is made up.
    char m_szMessageCode[100] = {0};
    uint16_t m_nIntervalTime = 0;
    SAuthResponseHeader m_sResponse;
};

#endif
