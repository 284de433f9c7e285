// The identity tokens of the browser and plug-in family: the gateway's
// token of the default SSL session (202) and the identity server's token
// (219).
#ifndef BROWSERAPI_ACTIVETOKENHANDLERS_H
#define BROWSERAPI_ACTIVETOKENHANDLERS_H

#include "IAuthServer.h"
#include "UICommandBaseHandler.h"

#include <string>

class CActiveGetTokenCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetTokenCMDDeal(int fd) : CUICommandBaseHandler(202, fd) {}
    ~CActiveGetTokenCMDDeal() override;
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, -109 or -706; fills m_strToken.
    int GetToken();

    std::string m_strToken;
};

// Errors are a bare header with the code.
class CActiveGetUasTokenCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetUasTokenCMDDeal(int fd) : CUICommandBaseHandler(219, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    int RefuseRequest(int code) override;
};

// The gateway token of the session into at most room bytes: its length,
// or a negative value.
int ReadSessionToken(IAuthServer* ps, int room, std::string& token);

#endif
