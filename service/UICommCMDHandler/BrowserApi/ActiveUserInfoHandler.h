// Command 201 and the action "UIGetUserInfo": who is logged in to a
// gateway session, and the user's certificate names for a certificate
// login.
#ifndef BROWSERAPI_ACTIVEUSERINFOHANDLER_H
#define BROWSERAPI_ACTIVEUSERINFOHANDLER_H

#include "IAuthServer.h"
#include "UICommandBaseHandler.h"

// The default SSL session held by a reference; empty when there is none.
CAuthServerRef DefaultSslSession();
// The default identity-server session, the same way.
CAuthServerRef DefaultUasSession();

class CActiveGetUserInfoCMDDeal : public CUICommandBaseHandler {
public:
    explicit CActiveGetUserInfoCMDDeal(int fd) : CUICommandBaseHandler(201, fd) {}
    CActiveGetUserInfoCMDDeal(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

#endif
