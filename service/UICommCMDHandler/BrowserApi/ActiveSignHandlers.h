// The signing commands of the browser and plug-in family: a signature over
// a challenge (203), the key's signature with its signing certificate
// (209), and the gateway token, a signature and a fresh nonce in one block
// (210, action "UIGetSignAndToken"). The blocks' layouts are the contract
// with the parties that verify them.
#ifndef BROWSERAPI_ACTIVESIGNHANDLERS_H
#define BROWSERAPI_ACTIVESIGNHANDLERS_H

#include "UICommandBaseHandler.h"

#include <string>

class CActiveGetSignCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetSignCMDDeal(int fd) : CUICommandBaseHandler(203, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0 or -307; fills m_strSign.
    int GetSign(const std::string& challenge);

    std::string m_strSign;
};

class CActiveGetSignAndCertCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetSignAndCertCMDDeal(int fd) : CUICommandBaseHandler(209, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, -104 (the block does not fit), -109, -110, -304 or -307.
    int GetSignAndCert(const std::string& challenge);

    std::string m_strSignAndCert;
    std::string m_strCert;
};

class CActiveGetSignAndTokenCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetSignAndTokenCMDDeal(int fd) : CUICommandBaseHandler(210, fd) {}
    CActiveGetSignAndTokenCMDDeal(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    ~CActiveGetSignAndTokenCMDDeal() override;
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, -104, -109, -307 or -706; fills m_strSignAndToken.
    int GetSignAndToken(const std::string& challenge);

    std::string m_strSignAndToken;
};

#endif
