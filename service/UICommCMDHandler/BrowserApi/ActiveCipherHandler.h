// Commands 211 (encrypt) and 212 (decrypt) of short texts: with the logged-in
// key's signing key pair, chunk by chunk, or with the service's own data
// cipher when no key is logged in.
#ifndef BROWSERAPI_ACTIVECIPHERHANDLER_H
#define BROWSERAPI_ACTIVECIPHERHANDLER_H

#include "UICommandBaseHandler.h"

#include <string>

class CActiveGetEncAndDecCMDDeal : public CUICommandBaseHandler {
public:
    // code: 211 or 212.
    CActiveGetEncAndDecCMDDeal(int code, int fd) : CUICommandBaseHandler(code, fd) {}
    ~CActiveGetEncAndDecCMDDeal() override;
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, -109 or -104; fills m_strEncAndDecData.
    int GetEncAndDecData(const std::string& input);

    std::string m_strEncAndDecData;

private:
    int KeyEncrypt(const std::string& text);
    int KeyDecrypt(const std::string& block64);
    int CipherCrypt(const std::string& input);
};

#endif
