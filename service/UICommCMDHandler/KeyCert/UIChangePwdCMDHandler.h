// Command 8 and the action "UIChangePwd": changes the USB key's PIN (and
// reports it to the gateway), or hands a password change to a gateway's
// session.
#ifndef UICMD_KEYCERT_UICHANGEPWDCMDHANDLER_H
#define UICMD_KEYCERT_UICHANGEPWDCMDHANDLER_H

#include "UICommandBaseHandler.h"

class CUIChangePwdCMDHandler : public CUICommandBaseHandler {
public:
    explicit CUIChangePwdCMDHandler(int fd);
    CUIChangePwdCMDHandler(const std::string& action, int fd);
    ~CUIChangePwdCMDHandler() override;
    int DealUIRequest(const unsigned char* data, int len) override;

    int ParseChangePwdJson(neb::CJsonObject& request);
    int ChangeUSBKEYPIN();
    int ChangeUSERPWD();

    int m_nCMD;
    int m_nLoginType = 0;
    char m_szName[201] = {0};
    char m_szOldPwd[201] = {0};
    char m_szNewPwd[201] = {0};
    char m_szServerUid[256] = {0};
};

#endif
