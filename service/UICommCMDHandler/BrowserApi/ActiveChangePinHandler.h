// Command 220: changes the USB key's PIN, then ends every session (the
// key's login is gone with the old PIN).
#ifndef BROWSERAPI_ACTIVECHANGEPINHANDLER_H
#define BROWSERAPI_ACTIVECHANGEPINHANDLER_H

#include "UICommandBaseHandler.h"

struct _st_UKPINInfo {
    int nOldLen;
    int nNewLen;
    char szOldPwd[256];
    char szNewPwd[256];
};

class CActiveChangeUKPinCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveChangeUKPinCMDDeal(int fd) : CUICommandBaseHandler(220, fd) {}
    ~CActiveChangeUKPinCMDDeal() override;
    int DealUIRequest(const unsigned char* data, int len) override;
    // Errors answer {"errInfo"} with the code.
    int RefuseRequest(int code) override;
    // "oldpin" and "newpin" (empty when missing); 0, or -104 for a body that
    // cannot be read or a PIN longer than its field.
    int ParseUKPinJson(const unsigned char* data, int len, _st_UKPINInfo* info);
    // 0, -311 or -312; the text of a failure in m_szErrInfo.
    int ChangeUKPIN(const _st_UKPINInfo& info);

    char m_szErrInfo[1024] = {0};

private:
    int SendErrInfo(int code);
};

#endif
